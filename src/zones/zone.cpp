/*
 * Answers from parsed file data if held, else from the lone rule, else with 0; no constructor sets
 * both pointers, so their order never hides a rule.
 */
#include "zones/zone.h"

#include <utility>

namespace parley {

Zone::Zone() : name_("UTC") {}

Zone::Zone(std::string name, std::shared_ptr<const tzif::Zone> data)
    : name_(std::move(name)), data_(std::move(data)) {}

Zone::Zone(std::string name, tzif::Rule rule)
    : name_(std::move(name)),
      rule_(std::make_shared<const tzif::Rule>(std::move(rule))) {}

std::int32_t Zone::OffsetAt(std::int64_t unix_seconds) const {
  if (data_) return data_->OffsetAt(unix_seconds);
  if (rule_) return rule_->OffsetAt(unix_seconds);
  return 0;
}

}  // namespace parley
