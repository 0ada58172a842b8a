#pragma once

// What the Windows test programs need around the loopback download host: the files it serves from
// "/windows/", the way it answers each of them, and the requests it recorded.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wendrake::testing::download {

// Serves `bytes` as "/windows/" + `name`, answered as `mode` says ("ok", "404", "dribble", ...).
void Publish(std::string const& name, std::string const& bytes, std::string const& mode = "ok");
// Stops serving `name`: the host then answers 404.
void Withdraw(std::string const& name);

// A position in the request record; RequestsSince returns what came after it.
size_t RequestMark();
std::vector<nlohmann::json> RequestsSince(size_t mark);

// The certificate that the host presents from the next connection on: "normal", "tls_untrusted" (from
// a CA that is not trusted) or "tls_wrong_name" (for another host name). It applies to every
// connection, so only a test holding the download_host lock may change it.
void PresentCertificate(std::string const& certificate);
// The same for the connection record: the certificate presented and whether the handshake completed.
// The host records a connection once its side of the handshake ends, which may be after the client
// has already given up on it; ConnectionsSince waits up to 5 s for `atLeast` records.
size_t ConnectionMark();
std::vector<nlohmann::json> ConnectionsSince(size_t mark, size_t atLeast = 0);

}  // namespace wendrake::testing::download
