#pragma once

#include "Host/App/HostModel.hpp"
#include "Host/App/HostThreads.hpp"
#include "Host/App/LinuxHostSystem.hpp"

#include <memory>

namespace quorvane::host {

// The host's real pieces, made once by the process entry on the queues it made: the stores, the server over
// sockets, this desktop's system services and the model.
struct HostAssembly {
    std::shared_ptr<LinuxHostSystem> system;
    std::shared_ptr<HostServer> server;
    std::shared_ptr<RealServerControl> control;
    std::shared_ptr<PairedDevices> devices;
    std::shared_ptr<DevicePermissionStore> permissions;
    std::shared_ptr<HostModel> model;

    static HostAssembly make(const HostOptions& options, const HostThreads& threads);
};

} // namespace quorvane::host
