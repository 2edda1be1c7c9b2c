// The pieces of the playback decision route that turn stored rows and the request into the
// decision's input, and its log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/decision_request.h"
#include "decision/decide.h"
#include "store/item_rows.h"

namespace orvo::api {

// The source facts of one part of a media version.
decision::Source decisionInput(const store::MediaRow& media, const store::PartRow& part);

// The client's constraints; absent ones stay absent, caps of 0 or less mean none.
decision::Constraints toConstraints(const std::optional<DecisionRequestConstraints>& c, std::string_view protocol);

// "Decision for item <id> '<title>' part <id>: video …, audio …, subtitle …" with the reasons,
// the protocol and the plan's targets.
std::string decisionLine(int64_t itemID, std::string_view title, int64_t partID, std::string_view protocol,
                         const decision::Plan* plan, const decision::Verdict& verdict);

}  // namespace orvo::api
