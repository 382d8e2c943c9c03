/*
 * Defines the virtual destructor that Release's `delete this` runs through.
 */
#include "components/update_client/action_handler.h"

namespace update_client {

ActionHandler::~ActionHandler() = default;

}  // namespace update_client
