// How long the platform's HTTP servers wait on a peer, and how they let go of their peers at
// shutdown.
#pragma once

namespace httplib {
class Server;
}

namespace tests::platform {

// A peer may take a minute over the TLS handshake, the first request, each read and write and
// the wait for its next request. The library's own five seconds end a connection, without a
// TLS close notice, whenever a loaded machine (CI on two busy cores, the sanitizers) holds one
// side back that long, and the request then fails as a cut connection.
// Each connection has a thread, made when one is first needed and kept for the next, up to 64
// (a watch or a followed log holds one for as long as it stays open): the library's own pool
// makes all of its threads at once, and a platform that starts for every test case would make
// a hundred and fifty it never uses.
// Its port is its own (testsupport::ListenAlone).
void setPeerLimits(httplib::Server& server);

// Ends every connection that a listening socket of this process accepted and that is still
// open, so that stopping the servers waits on no peer: a worker thread blocked on an idle
// keep-alive connection or a handshake sees its end at once instead of the limit above.
void endAcceptedConnections();

}  // namespace tests::platform
