#ifndef BASE_FEATURE_LIST_H_
#define BASE_FEATURE_LIST_H_

#include <atomic>
#include <cstdint>

namespace base {

class FieldTrial;

enum class FeatureState : int32_t {
  DisabledByDefault = 0,
  EnabledByDefault = 1,
};

// A named behaviour switch with a built-in default. Features are static
// records that are never destroyed; only `flags` ever changes, once per bit,
// to remember that the first query of each kind was recorded.
struct Feature {
  constexpr Feature(const char* feature_name, FeatureState state)
      : name(feature_name), default_state(state) {}
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  const char* const name;
  const FeatureState default_state;
  // Bit 16: the first query was recorded under "Variations.FeatureAccess";
  // bit 17: under "Variations.FeatureAccessEarly".
  mutable std::atomic<uint32_t> flags{0};
};

// The process-wide table of feature overrides. No table is ever installed
// in this system, so every query answers the feature's built-in default and
// `GetInstance` is always null. Each feature's first query in the process
// is recorded once, in a sparse histogram, by the hash of its name; queries
// may come from any thread.
class FeatureList {
 public:
  static bool IsFeatureEnabled(const Feature& feature);
  static FeatureList* GetInstance();
  static FieldTrial* GetAssociatedFieldTrial(const Feature& feature);

  // The histogram sample of a feature: the first four bytes of the SHA-1
  // digest of its name, read as a little-endian number.
  static uint32_t HashFeatureName(const char* name);

 private:
  FeatureList() = default;
};

namespace internal {

// Records a feature's first-query sample: into the sparse histogram
// `histogram`. Alone in feature_access_record.cc so that a test program can
// take the samples itself at link time.
void RecordFeatureAccess(const char* histogram, int32_t sample);

}  // namespace internal

}  // namespace base

#endif  // BASE_FEATURE_LIST_H_
