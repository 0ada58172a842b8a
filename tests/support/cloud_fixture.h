#pragma once

// What the Windows test programs need around the loopback cloud service: its scenario mode, the
// connections it recorded, and the fixture device identity that it trusts.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wendrake::testing::cloud {

// Names the service's answers from the next request on ("normal", "redirect", "stall", ...).
void SetMode(std::string const& mode);

// A position in the service's event record; EventsSince returns what it recorded after it.
size_t EventMark();
std::vector<nlohmann::json> EventsSince(size_t mark);
// The events of one kind ("open", "headers", "body", "request", "refused", "closed") after a mark,
// waiting up to `waitMs` for at least `count` of them.
std::vector<nlohmann::json> WaitForEvents(size_t mark, std::string const& kind, size_t count, unsigned waitMs);

// The device identity file of the current user.
std::wstring IdentityPath();
// Writes the identity whose seed the service trusts, replacing any other.
void InstallFixtureIdentity();
void RemoveIdentity();
bool IdentityExists();

}  // namespace wendrake::testing::cloud
