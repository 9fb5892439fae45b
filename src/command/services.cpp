/*
 * Turns what a Windows process hosts, and later what stopping its service came to, into the
 * manager answers that the rules work with.
 */
#include "command/services.h"

namespace freeport {

namespace {

std::string named(const HostedService& service) {
    if (service.displayName.empty() || service.displayName == service.name) {
        return service.name;
    }
    return service.name + " (" + service.displayName + ")";
}

}  // namespace

ManagedLookup serviceLookup(const std::vector<HostedService>& services, bool systemProcess) {
    // Counted before systemProcess is looked at, so a system process with two services is still
    // reported as shared, with both named.
    if (services.size() > 1) {
        std::string all;
        for (const HostedService& service : services) {
            all += (all.empty() ? "" : ", ") + named(service);
        }
        return ManagedLookup::sharedBy(all);
    }
    // A system process with one service counts as kept by none, so the rules are handed no service
    // to stop.
    if (services.empty() || systemProcess) {
        return ManagedLookup::keptByNone();
    }
    Managed service;
    service.kind = Managed::Kind::Service;
    service.name = services.front().name;
    service.displayName = services.front().displayName;
    service.byHand.tool = Managed::ByHand::Tool::ServiceControl;
    return {Answer::Kind::Found, std::move(service), {}};
}

ManagerStop managerStop(const ServiceStop& stop) {
    using Kind = Answer::Kind;
    switch (stop.kind) {
        case Kind::Found:
            return {{Answer::Kind::Found, {}}};
        case Kind::Interrupted:
            return {{Answer::Kind::Interrupted, {}}};
        case Kind::Denied:
        case Kind::Refused:
            return {{Answer::Kind::Refused, stop.detail}};
        case Kind::TimedOut:
            // No detail is passed on here: stop.taken alone tells a service still stopping from a
            // stop not taken in time.
            return {{Answer::Kind::Failed, {}},
                    stop.taken ? ManagerFact::StillStopping : ManagerFact::NotTakenInTime};
        case Kind::Absent:
        case Kind::Failed:
            break;
    }
    return {{Answer::Kind::Failed, stop.detail}};
}

}  // namespace freeport
