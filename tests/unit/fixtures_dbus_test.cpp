// The private bus and its helper service answer as the tests expect.
#include "fixtures/dbus/dbus.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <string>

namespace {

// Calls GetHardware on the system bus; the reply's signature and, for a
// (ss) reply, its first string.
std::string call(std::string* first = nullptr) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return "no bus";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "com.brimor.sync.Helper", "/com/brimor/sync/Helper", "com.brimor.sync.Helper",
                               "GetHardware", &error, &reply, "");
    std::string result;
    if (r < 0) {
        result = std::string("error ") + (error.name ? error.name : "");
    } else {
        result = sd_bus_message_get_signature(reply, 1);
        const char* a = nullptr;
        const char* b = nullptr;
        if (first != nullptr && result == "(ss)" && sd_bus_message_read(reply, "(ss)", &a, &b) >= 0) *first = a;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return result;
}

TEST(PrivateBus, HelperAnswersInEveryShape) {
    dbusfixture::PrivateBus bus;
    EXPECT_EQ(std::string(std::getenv("DBUS_SYSTEM_BUS_ADDRESS")), bus.address());
    EXPECT_EQ(call(), "error org.freedesktop.DBus.Error.ServiceUnknown");

    bus.StartHelper({.id = "machine-7", .shape = "struct"});
    std::string id;
    EXPECT_EQ(call(&id), "(ss)");
    EXPECT_EQ(id, "machine-7");

    struct Case {
        const char* shape;
        const char* signature;
    } cases[] = {{"array", "as"},     {"string", "s"}, {"two", "ss"},
                 {"intfirst", "(is)"}, {"empty", ""},   {"error", "error com.brimor.sync.Error"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        bus.StartHelper({.id = "machine-7", .shape = c.shape});
        EXPECT_EQ(call(), c.signature);
    }
    bus.StopHelper();
    EXPECT_EQ(call(), "error org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST(PrivateBus, AddressIsRestored) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    { dbusfixture::PrivateBus bus; }
    EXPECT_STREQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), "unix:path=/nonexistent");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
