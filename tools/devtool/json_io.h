// Input and output helpers shared by the subcommands of orvo-devtool, and the JSON forms of the
// records that several subcommands share (keys are the fields' names in lower camel case).
#pragma once

#include <boost/json/fwd.hpp>
#include <string_view>

#include "base/error.h"
#include "base/json_read.h"
#include "decision/decide.h"

namespace orvo::devtool {

// The whole of standard input as one JSON document.
base::Result<boost::json::value> ReadRequest();

// Writes v as one line of JSON on standard output; returns exit status 0.
int PrintJSON(const boost::json::value& v);
// Writes the message as one line on standard error; returns exit status 1.
int PrintError(std::string_view message);
// Writes "usage: orvo-devtool " and the usage line on standard error; returns exit status 2.
int PrintUsage(std::string_view usage);

boost::json::value DolbyVisionJSON(const decision::DolbyVision& dv);
void ReadDolbyVision(base::JSONFields& f, decision::DolbyVision& dv);
boost::json::value PlanJSON(const decision::Plan& plan);
// Reads a plan in the form PlanJSON writes.
void ReadPlan(base::JSONFields& f, decision::Plan& plan);

}  // namespace orvo::devtool
