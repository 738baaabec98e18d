/* zav.h must stand alone as strict C99. */
#include "zav/zav.h"

int zav_header_check_c99(void);
int zav_header_check_c99(void) { return (int)sizeof(ZavPollResult); }
