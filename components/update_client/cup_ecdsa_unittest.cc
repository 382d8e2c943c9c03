/*
 * Checks CupEcdsa against a test signer that holds its own key pair. The tests cover the shape of
 * the signed query, acceptance of a valid proof in each wrapping that ValidateResponse strips, and
 * refusal of proofs that are each broken in one way.
 */
#include "components/update_client/cup_ecdsa.h"

#include <string>

#include "base/string_number_conversions.h"
#include "components/update_client/test/cup_signer.h"
#include "crypto/hash.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

using test::CupSigner;
using test::QueryValue;

constexpr char kRequest[] = R"({"request":{}})";
constexpr char kResponse[] = R"()]}'{"response":{"protocol":"4.0"}})";

TEST(CupEcdsaTest, SignedQueryCarriesVersionNonceAndBodyHash) {
  CupSigner signer(7);
  CupEcdsa cup(signer.key());
  const std::string query = "?" + cup.SignRequest(kRequest);
  const std::string cup2key = QueryValue(query, "cup2key");
  // This is "7:" plus a 43-character nonce: 32 random bytes give 44 Base64 characters, and the
  // trailing '=' is dropped.
  ASSERT_EQ(cup2key.size(), 2u + 43u);
  EXPECT_TRUE(cup2key.starts_with("7:"));
  // Only digits, the colon and URL-safe Base64 characters may appear, which shows the nonce uses
  // the URL alphabet.
  EXPECT_EQ(cup2key.find_first_not_of("0123456789:abcdefghijklmnopqrstuvwxyz"
                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ-_"),
            std::string::npos);
  EXPECT_EQ(QueryValue(query, "cup2hreq"),
            base::BytesToLowerHex(crypto::Sha256OfString(kRequest)));
  // Position 1 means cup2key is the first parameter right after the '?'.
  EXPECT_EQ(query.find("cup2key="), 1u);
  // A new nonce each time.
  EXPECT_NE(QueryValue("?" + cup.SignRequest(kRequest), "cup2key"), cup2key);
}

TEST(CupEcdsaTest, AcceptsAValidProofInEveryWrapping) {
  CupSigner signer;
  CupEcdsa cup(signer.key());
  const std::string target = "/u?" + cup.SignRequest(kRequest);
  const std::string proof = signer.Prove(target, kRequest, kResponse);
  // The four forms are bare, quoted, weak and quoted, and weak without quotes.
  for (const std::string& wrapped :
       {proof, "\"" + proof + "\"", "W/\"" + proof + "\"", "W/" + proof}) {
    EXPECT_TRUE(cup.ValidateResponse(kResponse, wrapped)) << wrapped;
  }
}

TEST(CupEcdsaTest, RefusesProofsThatDoNotBindThisResponseToThisRequest) {
  CupSigner signer;
  CupSigner other_key;
  CupEcdsa cup(signer.key());
  const std::string old_target = "/u?" + cup.SignRequest(kRequest);
  // This proof is made against the first nonce; the second SignRequest below makes it stale, so it
  // must then fail as a replay.
  const std::string old_proof = signer.Prove(old_target, kRequest, kResponse);
  const std::string target = "/u?" + cup.SignRequest(kRequest);
  const std::string cup2key = QueryValue(target, "cup2key");
  const std::string hash = QueryValue(target, "cup2hreq");
  const std::string good = signer.Prove(target, kRequest, kResponse);
  const std::string signature = good.substr(0, good.find(':'));

  // Each case changes one thing. A 31-byte hash drops two hex digits. 146 'a's decode to 73 bytes,
  // one past the 72 allowed. "00112233445566" is 7 bytes, one short of 8.
  struct Case {
    const char* name;
    std::string proof;
    std::string response = kResponse;
  } cases[] = {
      {"valid, for comparison", good},
      {"empty proof", ""},
      {"empty body", good, ""},
      {"another response", good, std::string(kResponse) + " "},
      {"replay for an earlier nonce", old_proof},
      {"another request body",
       signer.ProveWith(cup2key,
                        base::BytesToLowerHex(crypto::Sha256OfString("{}")),
                        kResponse)},
      {"another key", other_key.Prove(target, kRequest, kResponse)},
      {"no colon", signature + hash},
      {"colon first", ":" + hash},
      {"colon last", signature + ":"},
      {"odd hex digits", signature + "0:" + hash},
      {"bad hex", "zz" + signature.substr(2) + ":" + hash},
      {"hash of 31 bytes", signature + ":" + hash.substr(2)},
      {"hash of 33 bytes", signature + ":" + hash + "00"},
      {"signature of 7 bytes", "00112233445566:" + hash},
      {"signature of 73 bytes", std::string(146, 'a') + ":" + hash},
      {"quote on one side", "\"" + good},
  };
  // Only the comparison case may pass, which shows that each other case fails because of its own
  // change and not because the setup is broken.
  for (const Case& c : cases) {
    EXPECT_EQ(cup.ValidateResponse(c.response, c.proof),
              std::string(c.name) == "valid, for comparison")
        << c.name;
  }
}

}  // namespace
}  // namespace update_client
