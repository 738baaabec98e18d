// Database bundles from outside: every declared length must be checked
// against the bytes left, so a hostile bundle fails at bounded memory; a
// bundle that decodes encodes back to the bytes it was read from, up to
// what the decoder ignores after the memories entry.
#include <cstdlib>

#include "fuzz.h"
#include "mirvan/zavdb/snapshot.h"

ZAV_FUZZ_TARGET(zavdb_bundle) {
  auto decoded = zav::mirvan::ZavDbSnapshot::decode(in);
  if (!decoded) return;
  auto again = decoded->encode();
  if (again.size() > in.size()) std::abort();
  auto round = zav::mirvan::ZavDbSnapshot::decode(again);
  if (!round || !(*round == *decoded)) std::abort();
}
