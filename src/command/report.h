#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command/args.h"
#include "command/listing_failed.h"
#include "command/outcome.h"

namespace freeport {

// 0 when every port is free, 1 otherwise.
int exitStatus(const std::vector<PortOutcome>& ports);

// One JSON document, UTF-8, with a line break at its end.
std::string jsonReport(const std::vector<PortOutcome>& ports);

struct TextLine {
    std::string text;
    bool problem = false;  // a refusal, a failure, a port still held
};

// One line per owner, then one per port.
std::vector<TextLine> textReport(const std::vector<PortOutcome>& ports, bool chinese);

std::string usageMessage(const UsageError& error, bool chinese);
std::string helpText(bool chinese);
// An option's help with the limits filled in.
std::string optionHelp(const Option& option, bool chinese);
// What failed in a look, with the system's own words for why.
std::string listingFailureWords(const ListingFailure& failure, bool chinese);
// The whole line that says a look failed, and why.
std::string listingFailedMessage(const ListingFailure& failure, bool chinese);
std::string toolFailedMessage(bool chinese);

}  // namespace freeport
