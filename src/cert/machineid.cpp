// The local machine identifier, from the hardware-identity service on the
// system bus.
#include <systemd/sd-bus.h>

#include <string>

#include "cert/cert.h"
#include "cert/internal.h"
#include "log/log.h"

namespace cert {

namespace {

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// The first member of the reply's only value, when that value is a
// structure or an array whose first member is a string.
std::string readIdentifier(sd_bus_message* reply) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(reply, &type, &contents) <= 0) return "";
    if ((type != SD_BUS_TYPE_STRUCT && type != SD_BUS_TYPE_ARRAY) || contents == nullptr || contents[0] != 's')
        return "";
    if (sd_bus_message_enter_container(reply, type, contents) <= 0) return "";
    const char* first = nullptr;
    if (sd_bus_message_read_basic(reply, SD_BUS_TYPE_STRING, &first) <= 0 || first == nullptr) return "";
    std::string id = first;
    // Skip the other members, then the reply must end after this value.
    while (sd_bus_message_at_end(reply, 0) == 0)
        if (sd_bus_message_skip(reply, nullptr) < 0) return "";
    if (sd_bus_message_exit_container(reply) < 0) return "";
    if (sd_bus_message_at_end(reply, 0) <= 0) return "";
    return id;
}

}  // namespace

std::string getLocalMachieId() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) {
        logging::ToolLogger().Debug("failed to connect to the system bus");
        return "";
    }
    std::unique_ptr<sd_bus, BusDeleter> bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), kMachineIdTimeoutMicros);

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* replyRaw = nullptr;
    int r = sd_bus_call_method(bus.get(), "com.brimor.sync.Helper", "/com/brimor/sync/Helper",
                               "com.brimor.sync.Helper", "GetHardware", &error, &replyRaw, "");
    std::unique_ptr<sd_bus_message, MessageDeleter> reply(replyRaw);
    if (r < 0) {
        logging::ToolLogger().Debug("GetHardware failed:", error.message != nullptr ? error.message : "no reply");
        sd_bus_error_free(&error);
        return "";
    }
    sd_bus_error_free(&error);
    return readIdentifier(reply.get());
}

bool CertInfo::CheckMachineID() const {
    std::string local = getLocalMachieId();
    std::string bound = machineBinding(cert_.get()).value_or("");
    // An empty local identifier matches nothing.
    if (local.empty()) return false;
    return bound == local || bound == "\"" + local + "\"";
}

}  // namespace cert
