"""The smallest use of zav: import it and say which version it is."""

import zav

print(f"zav {zav.__version__}")
