#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// The columns a valid UTF-8 text takes in a terminal: CJK text takes two.
std::size_t columns(std::string_view text);

// One line per owner, then one per port: each at most 80 columns where the
// addresses and reasons leave room for what the holder is.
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
// How a user stops `managed` by hand, as the report says it; empty where
// there is no way to tell.
std::string stopCommand(const Managed& managed, bool chinese);
// What became of asking a manager, as the report says it: the system's
// fact in the report's words, with the manager's own words (`detail`) after
// it; `container` is the id of the container that fact is of.
std::string managerWords(ManagerFact fact, const std::string& detail, const std::string& container,
                         bool chinese);

}  // namespace freeport
