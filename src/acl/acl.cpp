/*
 * Keeps one system bus connection in a static for later callers; a failed connection leaves the
 * static empty, since it is filled only after success.
 */
#include "acl/acl.h"

#include <systemd/sd-bus.h>

namespace acl {

void BusUnref::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

base::Result<Service*> GetService() {
    static std::unique_ptr<Service> service;
    if (service) return service.get();
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return base::Error("new system service is error");
    auto created = std::make_unique<Service>();
    created->conn.reset(bus);
    service = std::move(created);
    return service.get();
}

}  // namespace acl
