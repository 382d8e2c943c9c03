/*
 * Defines CrxComponent's constructor, copy and move operations and destructor out of line, all
 * defaulted, so each one acts member by member on the fields.
 */
#include "components/update_client/crx_component.h"

namespace update_client {

CrxComponent::CrxComponent() = default;
CrxComponent::CrxComponent(const CrxComponent&) = default;
CrxComponent& CrxComponent::operator=(const CrxComponent&) = default;
CrxComponent::CrxComponent(CrxComponent&&) noexcept = default;
CrxComponent& CrxComponent::operator=(CrxComponent&&) noexcept = default;
CrxComponent::~CrxComponent() = default;

}  // namespace update_client
