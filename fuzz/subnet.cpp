// Subnet credential sets.
#include "zura/subnet/subnet_grant.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(subnet) { (void)zav::zura::SubnetCredentialSet::decode(in); }
