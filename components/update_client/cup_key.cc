// Alone in its file so that a test program can supply its own key at link
// time (see cup_ecdsa.h).

#include "components/update_client/cup_ecdsa.h"

namespace update_client {

CupKey GetCupKey() { return GetBuiltInCupKey(); }

}  // namespace update_client
