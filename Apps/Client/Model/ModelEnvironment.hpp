#pragma once

#include "Client/Core/PamOwnerCheck.hpp"
#include "Client/Core/ViewerThreads.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Session/MediaSwitches.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"

namespace quorvane::client {

// The model's real services on the program's queues: the client's defaults (and the scratch suite of a
// scratch run), the key vault, network transports, sessions on the viewer's decoder and player (with the
// media switches of this run and the picture test aids they ask for) and this machine's name.
ClientModel::Environment systemEnvironment(ModelSwitches switches, MediaSwitches media,
                                           const ViewerThreads& threads,
                                           PamOwnerCheck::AskPassword askPassword = {},
                                           ViewerSession::Aids aids = {});

// This machine's name as the host will show it ("Linux" when it has none).
std::string localMachineName();

// Where a host the nearby search found answers, asked of the discovery daemon when a route through it is
// dialled (on the dialling queue).
ServiceResolver discoveredServices();

} // namespace quorvane::client
