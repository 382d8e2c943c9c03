/*
 * Answers every feature query with the feature's built-in default. On the first query of each
 * feature it also sends the hash of the feature's name to internal::RecordFeatureAccess under two
 * histogram names. The first-query tests are atomic bits in Feature::flags, claimed with a
 * compare-and-swap loop, so each histogram gets one sample per feature.
 */
#include "base/feature_list.h"

#include <openssl/sha.h>

#include <cstring>

namespace base {
namespace {

constexpr uint32_t kAccessRecordedBit = 1u << 16;
constexpr uint32_t kEarlyAccessRecordedBit = 1u << 17;

void Record(const char* histogram, const Feature& feature) {
  const int32_t sample =
      static_cast<int32_t>(FeatureList::HashFeatureName(feature.name));
  internal::RecordFeatureAccess(histogram, sample);
}

// True for exactly one caller per feature and bit, however threads race.
bool ClaimBit(const Feature& feature, uint32_t bit) {
  uint32_t flags = feature.flags.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads `flags`, so the loop ends either by setting the bit
  // or by seeing that another thread already set it.
  while (!(flags & bit)) {
    if (feature.flags.compare_exchange_weak(flags, flags | bit,
                                            std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool FeatureList::IsFeatureEnabled(const Feature& feature) {
  if (ClaimBit(feature, kAccessRecordedBit)) {
    Record("Variations.FeatureAccess", feature);
  }
  // No override table is ever installed, so every query is an early one.
  if (ClaimBit(feature, kEarlyAccessRecordedBit)) {
    Record("Variations.FeatureAccessEarly", feature);
  }
  return feature.default_state == FeatureState::EnabledByDefault;
}

FeatureList* FeatureList::GetInstance() { return nullptr; }

FieldTrial* FeatureList::GetAssociatedFieldTrial(const Feature&) {
  return nullptr;
}

uint32_t FeatureList::HashFeatureName(const char* name) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(name), std::strlen(name), digest);
  // The bytes are assembled with shifts, so the result is the same on any host byte order.
  return static_cast<uint32_t>(digest[0]) |
         static_cast<uint32_t>(digest[1]) << 8 |
         static_cast<uint32_t>(digest[2]) << 16 |
         static_cast<uint32_t>(digest[3]) << 24;
}

}  // namespace base
