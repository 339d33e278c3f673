#include "cloud/relay.h"

#include <csignal>
#include <iostream>

#include "client/client.h"
#include "cloud/pairing.h"
#include "cmd/commands.h"

namespace vantorel::cmd {

Status Relay(const Flags& flags, Cancel& cancel) {
  ASSIGN_OR_RETURN(cloud::Config connection, cloud::Load(flags.dir));
  ASSIGN_OR_RETURN(client::Client hub,
                   client::New(flags.endpoint, flags.token_file));
  // A closed standard error must not end the relay in the middle of a
  // session.
  std::signal(SIGPIPE, SIG_IGN);
  return cloud::Relay(cancel, connection.origin, connection.token, hub,
                      std::cerr);
}

}  // namespace vantorel::cmd
