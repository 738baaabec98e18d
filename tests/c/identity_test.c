/* Identities and tokens through the C interface. The outside oracles
 * (another Ed25519 implementation, xxhsum) are in token_oracle_test.py. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "zav/zav.h"

static void test_state_round_trip(void) {
  uint8_t seed[32], state[37], state2[37], id1[32], id2[32];
  ZavIdentity *a = NULL, *b = NULL, *c = NULL;
  memset(seed, 7, sizeof seed);
  CHECK_EQ(zav_identity_state_size(), 37);
  CHECK_EQ(zav_identity_from_seed(seed, 32, &a), 0);
  CHECK_EQ(zav_identity_from_seed(seed, 32, &b), 0);
  CHECK_EQ(zav_identity_node_id(a), zav_identity_node_id(b));
  CHECK_EQ(zav_identity_origin_hash(a), zav_identity_origin_hash(b));
  CHECK(zav_identity_node_id(a) != 0);
  CHECK_EQ(zav_identity_from_seed(seed, 31, &c), -120);
  CHECK_EQ(zav_identity_from_seed(NULL, 32, &c), -1);

  CHECK_EQ(zav_identity_at_generation(a, 5, &c), 0);
  CHECK_EQ(zav_identity_generation(c), 5);
  CHECK_EQ(zav_identity_generation(a), 0);
  CHECK_EQ(zav_identity_to_state(c, state), 0);
  CHECK_EQ(state[0], 1);
  CHECK(memcmp(state + 1, seed, 32) == 0);
  CHECK_EQ(state[33], 5);
  zav_identity_free(b);
  b = NULL;
  CHECK_EQ(zav_identity_from_state(state, 37, &b), 0);
  CHECK_EQ(zav_identity_generation(b), 5);
  CHECK_EQ(zav_identity_entity_id(b, id1), 0);
  CHECK_EQ(zav_identity_entity_id(a, id2), 0);
  CHECK(memcmp(id1, id2, 32) == 0);
  CHECK_EQ(zav_identity_to_state(b, state2), 0);
  CHECK(memcmp(state, state2, 37) == 0);
  zav_identity_free(b);
  b = NULL;
  CHECK_EQ(zav_identity_from_state(state, 36, &b), -120);
  state[0] = 2;
  CHECK_EQ(zav_identity_from_state(state, 37, &b), -120);
  CHECK(b == NULL);

  /* Forward only; the same generation again is accepted. */
  {
    ZavIdentity* d = NULL;
    CHECK_EQ(zav_identity_at_generation(c, 4, &d), -120);
    CHECK_EQ(zav_identity_at_generation(c, 5, &d), 0);
    zav_identity_free(d);
  }
  zav_identity_free(a);
  zav_identity_free(c);
}

static void test_tokens(void) {
  ZavIdentity *issuer = NULL, *holder = NULL, *other = NULL;
  uint8_t holder_id[32], other_id[32], sig[64];
  uint8_t* tok = NULL;
  size_t tok_len = 0;
  uint8_t* child = (uint8_t*)0x1;
  size_t child_len = 99;
  int32_t verdict = -5;
  uint64_t h = 0;
  char* json = NULL;
  size_t json_len = 0;

  CHECK_EQ(zav_identity_generate(&issuer), 0);
  CHECK_EQ(zav_identity_generate(&holder), 0);
  CHECK_EQ(zav_identity_generate(&other), 0);
  CHECK_EQ(zav_identity_entity_id(holder, holder_id), 0);
  CHECK_EQ(zav_identity_entity_id(other, other_id), 0);

  /* The lifetime bounds and the argument order of the checks. */
  CHECK_EQ(zav_identity_issue_token(issuer, holder_id, 32, "[\"publish\"]", "a.b", 0, 1, &tok, &tok_len), -121);
  CHECK_EQ(zav_identity_issue_token(issuer, holder_id, 32, "[\"publish\"]", "a.b", 31536001, 1, &tok, &tok_len),
           -121);
  CHECK_EQ(zav_identity_issue_token(issuer, holder_id, 32, "[\"publish\",\"read\"]", "a.b", 60, 1, &tok, &tok_len),
           -120);
  CHECK_EQ(zav_identity_issue_token(issuer, holder_id, 31, "[]", "a.b", 60, 1, &tok, &tok_len), -120);
  CHECK_EQ(zav_identity_issue_token(issuer, holder_id, 32, NULL, "a.b", 60, 1, &tok, &tok_len), -2);
  CHECK_EQ(zav_identity_issue_token(issuer, holder_id, 32, "[]", "\xff", 60, 1, &tok, &tok_len), -2);
  CHECK_EQ(zav_identity_issue_token(issuer, holder_id, 32, "[]", "", 60, 1, &tok, &tok_len), -120);
  CHECK_EQ(zav_identity_issue_token(issuer, holder_id, 32, "[]", "a.b", 60, 1, NULL, &tok_len), -1);
  CHECK(tok == NULL);
  CHECK_EQ(zav_identity_issue_token(issuer, holder_id, 32, "[\"publish\",\"delegate\"]", "a.b", 31536000, 1, &tok,
                                    &tok_len),
           0);
  CHECK_EQ(tok_len, 169);
  if (tok == NULL) return;

  CHECK_EQ(zav_channel_hash("a.b", &h), 0);
  {
    uint64_t in_token = 0;
    memcpy(&in_token, tok + 68, 8);
    CHECK(in_token == h);
  }
  CHECK_EQ(zav_verify_token(tok, 169, &verdict), 0);
  CHECK_EQ(verdict, 1);
  CHECK_EQ(zav_token_is_expired(tok, 169, &verdict), 0);
  CHECK_EQ(verdict, 0);
  CHECK_EQ(zav_verify_token(tok, 168, &verdict), -121);
  CHECK_EQ(zav_verify_token(tok, 170, &verdict), -121);
  CHECK_EQ(zav_verify_token(tok, (size_t)1 << 63, &verdict), -3);
  CHECK_EQ(zav_parse_token(tok, 169, &json, &json_len), 0);
  CHECK(strstr(json, "\"scope\":[\"publish\",\"delegate\"],\"channel_hash\":") != NULL);
  CHECK(strncmp(json, "{\"issuer_hex\":\"", 15) == 0);
  zav_free_string(json);

  /* Delegation: the holder may pass it on once; a third party may not. */
  CHECK_EQ(zav_delegate_token(other, tok, 169, holder_id, 32, "[\"publish\"]", &child, &child_len), -127);
  CHECK_EQ(zav_delegate_token(holder, tok, 168, other_id, 32, "[\"publish\"]", &child, &child_len), -121);
  CHECK_EQ(zav_delegate_token(holder, tok, 169, other_id, 31, "[\"publish\"]", &child, &child_len), -120);
  CHECK_EQ(zav_delegate_token(holder, tok, 169, other_id, 32, "[\"x\"]", &child, &child_len), -120);
  CHECK(child == (uint8_t*)0x1 && child_len == 99);
  CHECK_EQ(zav_delegate_token(holder, tok, 169, other_id, 32, "[\"publish\",\"delegate\"]", &child, &child_len), 0);
  CHECK_EQ(child_len, 169);
  CHECK_EQ(child[96], 0); /* one step less */
  CHECK_EQ(zav_verify_token(child, 169, &verdict), 0);
  CHECK_EQ(verdict, 1);
  {
    /* Depth exhausted and not the subject at once: the signature is checked
     * first, then the window, then depth and scope, then the subject. */
    uint8_t* grand = NULL;
    size_t grand_len = 0;
    CHECK_EQ(zav_delegate_token(holder, child, 169, holder_id, 32, "[]", &grand, &grand_len), -125);
    child[100] ^= 1; /* inside the nonce: the signature no longer holds */
    CHECK_EQ(zav_delegate_token(holder, child, 169, holder_id, 32, "[]", &grand, &grand_len), -122);
    child[100] ^= 1;
  }

  /* Install and look up. */
  CHECK_EQ(zav_identity_install_token(other, tok, 169), 0);
  CHECK_EQ(zav_identity_token_cache_len(other), 1);
  {
    uint8_t* found = NULL;
    size_t found_len = 0;
    CHECK_EQ(zav_identity_lookup_token(other, holder_id, 32, "a.b", &found, &found_len), 0);
    CHECK_EQ(found_len, 169);
    CHECK(found != NULL && memcmp(found, tok, 169) == 0);
    zav_free_bytes(found, found_len);
    CHECK_EQ(zav_identity_lookup_token(other, holder_id, 32, "a.c", &found, &found_len), 0);
    CHECK(found == NULL && found_len == 0);
  }
  tok[150] ^= 0x10;
  CHECK_EQ(zav_identity_install_token(other, tok, 169), -122);
  CHECK_EQ(zav_identity_token_cache_len(other), 1);
  CHECK_EQ(zav_verify_token(tok, 169, &verdict), 0);
  CHECK_EQ(verdict, 0);
  tok[150] ^= 0x10;
  {
    ZavIdentity* rotated = NULL;
    CHECK_EQ(zav_identity_at_generation(other, 0, &rotated), 0);
    CHECK_EQ(zav_identity_token_cache_len(rotated), 0);
    zav_identity_free(rotated);
  }

  /* Signatures, the empty message included. */
  CHECK_EQ(zav_identity_sign(issuer, NULL, 0, sig), 0);
  {
    uint8_t issuer_id[32];
    CHECK_EQ(zav_identity_entity_id(issuer, issuer_id), 0);
    CHECK_EQ(zav_verify_signature(issuer_id, 32, NULL, 0, sig, 64, &verdict), 0);
    CHECK_EQ(verdict, 1);
    CHECK_EQ(zav_verify_signature(issuer_id, 32, NULL, 5, sig, 64, &verdict), -1);
    CHECK_EQ(zav_verify_signature(NULL, 32, NULL, 0, sig, 64, &verdict), -120);
    CHECK_EQ(zav_verify_signature(issuer_id, 33, NULL, 0, sig, 64, &verdict), -120);
    CHECK_EQ(zav_verify_signature(issuer_id, 32, NULL, 0, sig, 65, &verdict), -120);
    CHECK_EQ(zav_verify_signature(issuer_id, 32, (const uint8_t*)"x", (size_t)1 << 63, sig, 64, &verdict), -3);
    CHECK_EQ(zav_verify_signature(issuer_id, 32, (const uint8_t*)"x", 1, sig, 64, &verdict), 0);
    CHECK_EQ(verdict, 0);
  }
  CHECK_EQ(zav_identity_sign(issuer, NULL, 3, sig), -1);

  zav_free_bytes(tok, tok_len);
  zav_free_bytes(child, child_len);
  zav_identity_free(issuer);
  zav_identity_free(holder);
  zav_identity_free(other);
}

static void test_helpers(void) {
  static const struct {
    const char* in;
    const char* out;
  } kVendors[] = {{"NVIDIA", "nvidia"}, {"Nvidia", "nvidia"}, {"amd", "amd"},       {"Qualcomm", "qualcomm"},
                  {" nvidia", "unknown"}, {"nvidia gpu", "unknown"}, {"", "unknown"}, {"APPLE", "apple"}};
  size_t i;
  char* s = NULL;
  size_t len = 0;
  uint64_t h = 1;
  for (i = 0; i < sizeof kVendors / sizeof kVendors[0]; ++i) {
    CHECK_EQ(zav_normalize_gpu_vendor(kVendors[i].in, &s, &len), 0);
    CHECK(strcmp(s, kVendors[i].out) == 0);
    CHECK_EQ(len, strlen(kVendors[i].out));
    zav_free_string(s);
  }
  s = (char*)0x1;
  CHECK_EQ(zav_normalize_gpu_vendor("\xff", &s, &len), -2);
  CHECK(s == (char*)0x1);
  CHECK_EQ(zav_channel_hash(NULL, &h), -1);
  CHECK_EQ(zav_channel_hash("\xff", &h), -2);
  CHECK_EQ(zav_channel_hash("", &h), -120);
  CHECK_EQ(h, 1);
  {
    char* a = zav_generate_keypair();
    char* b = zav_generate_keypair();
    CHECK(a != NULL && b != NULL);
    CHECK_EQ(strlen(a), 15 + 64 + 16 + 64 + 2);
    CHECK(strncmp(a, "{\"public_key\":\"", 15) == 0);
    CHECK(strcmp(a, b) != 0);
    zav_free_string(a);
    zav_free_string(b);
  }
}

void test_identity(void) {
  test_state_round_trip();
  test_tokens();
  test_helpers();
}
