/*
 * Tests for the signed update manifest: the field rules and signature checks of
 * verify_signed_manifest, which parts of an outer body are read, version parsing, and the full
 * check against a scripted loopback HTTP server. The signing key and key sets come from
 * update_test_support.h, so every signature is made by the same test key that test_key_set()
 * trusts. Expected results are compared as text: "ok", the error text, or, for the HTTP check, a
 * version or "none".
 */
#include "crv-agent/update/update_manifest.h"

#include <gtest/gtest.h>

#include <limits>
#include <stop_token>
#include <string>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "crv-agent/api/test_http_server.h"
#include "crv-agent/update/update_test_support.h"

namespace crv {
namespace {

// Short local names for the shared helpers; test_key() is the key whose public half test_key_set()
// trusts under kid "test-k1".
const crypto::Ed25519KeyPair& test_key() { return test_update_key(); }
std::string test_key_set() { return test_update_key_set(); }
std::string key_set(std::string_view kid, std::string_view key) { return update_key_set(kid, key); }
std::string signed_body(const std::string& manifest) { return test_signed_manifest(manifest); }

// A valid manifest as JSON text; `overrides` replaces or adds members and `without` drops them, so
// each case changes exactly one thing.
std::string manifest_text(const Json& overrides = Json::object(),
                          const std::vector<std::string>& without = {}) {
  Json m{{"product", "desktop"},           {"version", "0.1.8"}, {"file", "setup.exe"},
         {"sha256", std::string(64, 'a')}, {"size", 1000},       {"notes", "fixes"}};
  for (auto& [k, v] : overrides.items()) m[k] = v;
  for (const auto& k : without) m.erase(k);
  return m.dump();
}

// Reduces a result to one comparable string: "ok" on success, else the error text.
std::string error_of(const Result<Manifest>& r) { return r ? "ok" : r.error().text(); }

// The manifest's own field checks, each run through a correct signature so that only the field
// under test can fail. The cases show the limits: size from 1 to 1073741824 inclusive, a sha256 of
// exactly 64 characters with any letters, a file name in lower case ending in ".exe" with
// something before it, and product "desktop" matched with case.
TEST(UpdateManifest, FieldChecks) {
  struct Case {
    std::string manifest;
    std::string want;
  };
  const Case cases[] = {
      {manifest_text(), "ok"},
      {manifest_text({}, {"notes"}), "ok"},
      {manifest_text({{"product", "server"}}), "manifest is for server"},
      {manifest_text({{"product", "Desktop"}}), "manifest is for Desktop"},
      {manifest_text({{"file", "a-b_c.1.exe"}}), "ok"},
      {manifest_text({{"file", "Setup.EXE"}}), "unexpected installer name Setup.EXE"},
      {manifest_text({{"file", ".exe"}}), "unexpected installer name .exe"},
      {manifest_text({{"file", ".a.exe"}}), "unexpected installer name .a.exe"},
      {manifest_text({{"file", "x.exe.tmp"}}), "unexpected installer name x.exe.tmp"},
      {manifest_text({{"file", "a b.exe"}}), "unexpected installer name a b.exe"},
      {manifest_text({{"file", "\xc3\xa9.exe"}}), "unexpected installer name \xc3\xa9.exe"},
      {manifest_text({{"file", "..\\x.exe"}}), "unexpected installer name ..\\x.exe"},
      {manifest_text({{"file", ""}}), "unexpected installer name "},
      {manifest_text({{"size", 0}}), "manifest size or hash is invalid"},
      {manifest_text({{"size", 1073741824}}), "ok"},
      {manifest_text({{"size", 1073741825}}), "manifest size or hash is invalid"},
      {manifest_text({{"sha256", std::string(63, 'a')}}), "manifest size or hash is invalid"},
      {manifest_text({{"sha256", std::string(64, 'z')}}), "ok"},
      {manifest_text({}, {"size"}), "missing field `size`"},
      {manifest_text({{"size", -1}}), "invalid type: integer `-1`, expected u64"},
      {manifest_text({{"version", "0.1"}}), "manifest version"},
      {manifest_text({{"version", "0.1.8-beta"}}), "manifest version"},
      // The array form, in declared order.
      {R"(["desktop","0.1.8","setup.exe",")" + std::string(64, 'a') + R"(",5,"n"])", "ok"},
  };
  // Each manifest is signed as given, so a failure here can only come from the checks after the
  // signature.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(verify_signed_manifest(signed_body(c.manifest), test_key_set())), c.want)
        << c.manifest;
  }
}

// Checks on the outer body, in the order they fire: the kid must be trusted, with case, the key
// must be 32 bytes, the signature base64 of 64 bytes, and the signature must verify.
TEST(UpdateManifest, SignatureAndKeyChecks) {
  const std::string m = manifest_text();
  // Signs the exact manifest text that body() embeds, so "good" differs from the other cases only
  // in what each case changes.
  const std::string good_sig = base64_encode(crypto::as_bytes(test_key().sign(m)));
  auto body = [&](std::string_view manifest, std::string_view sig, std::string_view kid) {
    return Json{{"manifest", manifest}, {"signature", sig}, {"keyId", kid}}.dump();
  };
  // A small-order key (the identity point) and bytes that are no curve point.
  std::string identity(32, '\0');
  // Only these bytes are set; the other 31 stay zero as built.
  identity[0] = 1;
  std::string not_a_point(32, '\xff');
  not_a_point[31] = 0x7f;
  not_a_point[0] = 0x02;
  struct Case {
    std::string what, body, keys, want;
  };
  // The 31-byte key case pairs a short key with a signature that is not base64, and expects the
  // key error, which pins that the key is checked before the signature is decoded.
  const Case cases[] = {
      {"good", body(m, good_sig, "test-k1"), test_key_set(), "ok"},
      {"unknown kid", body(m, good_sig, "other"), test_key_set(),
       "update key other is not trusted"},
      {"kid differs in case", body(m, good_sig, "TEST-K1"), test_key_set(),
       "update key TEST-K1 is not trusted"},
      {"31-byte key beats a bad signature", body(m, "!!", "k"),
       key_set("k", base64_encode(std::string(31, 'a'))), "bad update key"},
      {"short signature", body(m, base64_encode(std::string(63, 'a')), "test-k1"), test_key_set(),
       "bad signature length"},
      {"signature not base64", body(m, "a", "test-k1"), test_key_set(),
       decode_base64("a").error().text()},
      {"not a curve point", body(m, good_sig, "k"), key_set("k", base64_encode(not_a_point)),
       "signature error"},
      {"small-order key", body(m, base64_encode(std::string(64, '\0')), "k"),
       key_set("k", base64_encode(identity)), "update manifest signature is invalid"},
      {"other manifest", body(manifest_text({{"version", "9.9.9"}}), good_sig, "test-k1"),
       test_key_set(), "update manifest signature is invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(verify_signed_manifest(c.body, c.keys)), c.want) << c.what;
  }

  // The signed bytes are the manifest string as decoded from the JSON, escapes resolved.
  const std::string escaped = R"({\"product\":\"desk\u0074op\"})";
  // Embeds the still-escaped manifest text in the outer JSON but signs whatever text is passed in,
  // to show which bytes the check covers.
  auto outer = [&](std::string_view signed_text) {
    return R"({"manifest":")" + escaped + R"(","signature":")" +
           base64_encode(crypto::as_bytes(test_key().sign(signed_text))) +
           R"(","keyId":"test-k1"})";
  };
  // Signing the raw escaped text fails: the signature is checked over the decoded string, in which
  // the escape has become a "t".
  EXPECT_EQ(error_of(verify_signed_manifest(outer(escaped), test_key_set())),
            "update manifest signature is invalid");
  // Signing the decoded text passes the signature; the failure then comes from the field checks,
  // which run only after it.
  EXPECT_EQ(error_of(verify_signed_manifest(outer(R"({"product":"desktop"})"), test_key_set())),
            "missing field `version`");

  // Non-canonical s: s + L still satisfies the group equation but must be refused.
  auto sig = test_key().sign(m);
  static constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                           0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                           0,    0,    0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds kL to the s half (bytes 32 to 63), little-endian with a carry from byte to byte; a carry
  // out of the last byte is dropped.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_EQ(error_of(verify_signed_manifest(
                body(m, base64_encode(crypto::as_bytes(sig)), "test-k1"), test_key_set())),
            "update manifest signature is invalid");
}

// The body comes from a server the asking client chose: of it, only the three members are kept;
// anything else is read and dropped.
TEST(UpdateManifest, WhatOfTheBodyIsRead) {
  // Json(...).dump() turns the manifest text into a quoted JSON string literal, so it can be
  // spliced into hand-written bodies.
  const std::string m = Json(manifest_text()).dump();
  const std::string sig =
      Json(base64_encode(crypto::as_bytes(test_key().sign(manifest_text())))).dump();
  // 128 nested arrays; as the value of a member of the outer object they reach 129 levels, one
  // past the limit named in the error.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string what, body, want;
  };
  // The first case repeats "x", and "y" within it, yet passes: duplicates are refused only among
  // the three kept members, as the second case shows for keyId.
  const Case cases[] = {
      {"other members, dropped unseen",
       R"({"x":{"y":1,"y":2},"manifest":)" + m + R"(,"signature":)" + sig +
           R"(,"keyId":"test-k1","x":[[]]})",
       "ok"},
      {"a member twice",
       R"({"keyId":"test-k1","manifest":)" + m + R"(,"signature":)" + sig + R"(,"keyId":"k"})",
       "duplicate field `keyId`"},
      {"array form", "[" + m + "," + sig + R"(,"test-k1"])", "ok"},
      {"array form with a fourth item", "[" + m + "," + sig + R"(,"test-k1",0])",
       "invalid length 4, expected struct SignedManifest with 3 elements"},
      {"a list in place of the manifest",
       R"({"manifest":[0,0,0],"signature":)" + sig + R"(,"keyId":"test-k1"})",
       "invalid type: sequence, expected a string"},
      {"nested too deep in another member",
       R"({"x":)" + deep + R"(,"manifest":)" + m + R"(,"signature":)" + sig +
           R"(,"keyId":"test-k1"})",
       "JSON nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(verify_signed_manifest(c.body, test_key_set())), c.want) << c.what;
  }
}

// The cases show leading zeros and one leading "+" are accepted, and the full u64 range is
// allowed; one past it, fewer or more than three parts, and any other character are refused.
TEST(UpdateManifest, VersionParsing) {
  // The decimal text of the largest u64, the highest patch number that still parses.
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  struct Case {
    std::string text;
    std::optional<UpdateVersion> want;
  };
  const Case cases[] = {
      {"0.1.8", UpdateVersion{0, 1, 8}},
      {"0.1.07", UpdateVersion{0, 1, 7}},
      {"+0.1.8", UpdateVersion{0, 1, 8}},
      {"1.0." + max, UpdateVersion{1, 0, std::numeric_limits<std::uint64_t>::max()}},
      {"1.0.18446744073709551616", std::nullopt},
      {"0.1", std::nullopt},
      {"0.1.8.1", std::nullopt},
      {"0.1.8-beta", std::nullopt},
      {" 0.1.8", std::nullopt},
      {"v0.1.8", std::nullopt},
      {"0..8", std::nullopt},
      {"0.+.8", std::nullopt},
      {"0.-1.8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_update_version(c.text), c.want) << c.text;
}

// The check over HTTP against a scripted loopback server.
struct CheckCase {
  std::string what;
  unsigned status;
  std::string body;
  // "none-json" is a marker: that case only checks that the error mentions a parse error.
  std::string want;  // "none", a version, or the error text
};

// Maps a check result to one string: the error text, "none" for no update, else the announced
// version.
std::string check_result(const Result<std::optional<Manifest>>& r) {
  if (!r) return r.error().text();
  return *r ? (*r)->version : "none";
}

// The running version is the default one from UpdateSettings; the cases compare against it
// numerically, so "0.1.07" counts as equal and makes no update.
TEST(UpdateManifest, CheckForUpdateOverHttp) {
  auto published = [](std::string_view version) {
    return signed_body(manifest_text({{"version", version}}));
  };
  const CheckCase cases[] = {
      {"newer patch", 200, published("0.1.8"), "0.1.8"},
      {"newer minor", 200, published("0.2.0"), "0.2.0"},
      {"newer major", 200, published("1.0.0"), "1.0.0"},
      {"equal", 200, published("0.1.7"), "none"},
      {"equal with a leading zero", 200, published("0.1.07"), "none"},
      {"older", 200, published("0.1.6"), "none"},
      {"nothing published", 404, R"({"code":"NOT_FOUND","message":"x"})", "none"},
      {"no content", 204, "", "update check failed (HTTP 204)"},
      {"server error", 500, "oops", "update check failed (HTTP 500)"},
      {"not JSON", 200, "<html>", "none-json"},
  };
  for (const auto& c : cases) {
    TestHttpServer server(
        [&](const RecordedRequest&) { return TestReply{http_response(c.status, c.body)}; });
    // Only the key set is replaced; the running version and HTTP options stay at their defaults.
    UpdateSettings settings{test_key_set()};
    // The base ends in "//", and the target asserted below has no doubled slash, so trimming the
    // trailing slashes is exercised in every case.
    const auto got = check_result(check_for_update(server.url("//"), settings));
    if (c.want == "none-json") {
      EXPECT_NE(got.find("parse error"), std::string::npos) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
    // Exactly one request per check: no retry, not even after a 500.
    ASSERT_EQ(server.requests().size(), 1u) << c.what;
    EXPECT_EQ(server.requests()[0].target, "/v1/updates/desktop") << c.what;
    // The update check sends no authorization header.
    EXPECT_FALSE(server.requests()[0].header("authorization")) << c.what;
  }
}

// A body of one byte past kMaxManifestBody, all spaces, is refused for its size alone, before any
// JSON parsing.
TEST(UpdateManifest, BodyOverTenMebibytesIsRefused) {
  const std::string body(kMaxManifestBody + 1, ' ');
  TestHttpServer server(
      [&](const RecordedRequest&) { return TestReply{http_response(200, body)}; });
  const auto r = fetch_update_manifest(server.url(), UpdateSettings{test_key_set()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "response body is larger than 10485760 bytes");
}

// The agent's end stops a check wherever it waits; one asked for after the end never connects.
TEST(UpdateManifest, AStopEndsTheCheck) {
  // Runs twice: a stop during the wait (false) and a stop requested before the call (true).
  for (const bool stop_first : {false, true}) {
    std::stop_source stop;
    // The request has arrived: the agent ends while the server keeps it waiting.
    TestHttpServer server([&stop](const RecordedRequest&) {
      stop.request_stop();
      return TestReply{"", true};
    });
    UpdateSettings settings{test_key_set()};
    settings.http.stop = stop.get_token();
    // With the stop already requested, the check must fail before it connects, so the server
    // records no request.
    if (stop_first) stop.request_stop();
    const auto r = check_for_update(server.url(), settings);
    ASSERT_FALSE(r) << stop_first;
    EXPECT_EQ(r.error().text(), "GET " + server.url() + "/v1/updates/desktop") << stop_first;
    ASSERT_NE(r.error().cause(), nullptr);
    // The outer error names the request and its cause carries the stop message, in both runs.
    EXPECT_EQ(r.error().cause()->message(), kUpdateStopped) << stop_first;
    EXPECT_EQ(server.requests().size(), stop_first ? 0u : 1u);
  }
}

// Checks that every shipped key has no "dev" member and a publicKey that decodes to 32 bytes.
TEST(UpdateManifest, EmbeddedKeySetIsTheShippedShape) {
  auto keys = parse_json(embedded_update_key_set());
  ASSERT_TRUE(keys);
  ASSERT_TRUE((*keys)["keys"].is_array());
  for (const auto& k : (*keys)["keys"]) {
    EXPECT_FALSE(k.contains("dev"));
    EXPECT_EQ(decode_base64(k["publicKey"].get<std::string>())->size(), 32u);
  }
}

}  // namespace
}  // namespace crv
