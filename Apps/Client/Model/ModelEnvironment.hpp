#pragma once

#include "Client/Model/ClientModel.hpp"
#include "Client/Model/PamOwnerCheck.hpp"

namespace quorvane::client {

// The model's real services: the client's defaults (and the scratch suite of a scratch run), the key vault,
// network transports, sessions on the viewer's decoder and player, the log file and this machine's name.
ClientModel::Environment systemEnvironment(std::vector<std::string> arguments,
                                           std::shared_ptr<platform::DispatchQueue> main,
                                           PamOwnerCheck::AskPassword askPassword = {});

// This machine's name as the host will show it ("Linux" when it has none).
std::string localMachineName();

} // namespace quorvane::client
