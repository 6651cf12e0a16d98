/*
 * Runs a GLib main loop on a private context in a second thread and answers D-Bus calls from it.
 * The constructor blocks until that thread has finished its setup, so owned() is settled when it
 * returns. A failure to connect, to parse the XML or to get the name is not thrown but leaves
 * owned() false, which callers have to check. On destruction the same thread releases the name and
 * closes the connection before it is joined.
 */
#pragma once
// A D-Bus service of a test on the session bus: its own connection, served by a thread of its own,
// one object registered from introspection XML, its name owned without queueing. The handler runs
// on the service's thread; its answer (or nullptr for none) is the method's reply. Properties the
// XML declares are read through `properties` (nullptr: no such property).
#include <gio/gio.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace orvel_test {

class BusService {
public:
    using Handler = std::function<GVariant*(const gchar* method, GVariant* parameters)>;
    using Properties = std::function<GVariant*(const gchar* property)>;

    BusService(std::string name, std::string path, const char* xml, Handler handler,
               Properties properties = {})
        : name_(std::move(name)),
          path_(std::move(path)),
          handler_(std::move(handler)),
          properties_(std::move(properties)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::promise<void> ready;
        thread_ = std::thread([this, xml, &ready] {
            // Must come before serve: GDBus delivers an object's method calls on the context that
            // was the thread default when the object was registered.
            g_main_context_push_thread_default(context_);
            serve(xml);
            // Set even when serve gave up early, or the constructor would wait forever. `ready` is
            // a local of the constructor, which may return from here on, so nothing below may use
            // it.
            ready.set_value();
            g_main_loop_run(loop_);
            stop();
            g_main_context_pop_thread_default(context_);
        });
        ready.get_future().wait();
    }
    ~BusService() {
        g_main_context_invoke(
            context_,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // The thread still uses the loop and the context while it stops, so the join has to come
        // before both are released.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    bool owned() const { return owned_; }

    // A signal from the service's object, flushed before this returns.
    void emit(const char* interface, const char* signal, GVariant* parameters) {
        if (connection_ == nullptr) {
            // A new GVariant has a floating reference that the emit call would take over. Without
            // a connection it is sunk and dropped here, so the caller hands it over either way.
            g_variant_unref(g_variant_ref_sink(parameters));
            return;
        }
        g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface, signal,
                                      parameters, nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    void serve(const char* xml) {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (address == nullptr) return;
        // The message bus flag makes GDBus send the Hello call that a bus expects from a new peer
        // before it routes messages for it.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        if (connection_ == nullptr) return;
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        // Registration takes the first interface of the XML; further ones are not served.
        if (info_ == nullptr || info_->interfaces == nullptr || info_->interfaces[0] == nullptr)
            return;
        static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
        // `this` travels as user data, which is how the static callbacks reach the handlers. The
        // object is registered before the name is requested, so a client that sees the name finds
        // the object.
        g_dbus_connection_register_object(connection_, path_.c_str(), info_->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint result = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        // By the D-Bus standard 1 means primary owner. A name that is already taken gives another
        // value and a failed call leaves 0, so both count as not owned.
        owned_ = result == 1;
    }

    // The name is given back before the connection closes, so the next service of a test can
    // own it at once.
    void stop() {
        // serve can return before either pointer is set, so both are checked here.
        if (connection_ != nullptr) {
            if (owned_) {
                GVariant* reply = g_dbus_connection_call_sync(
                    connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name_.c_str()),
                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                if (reply != nullptr) g_variant_unref(reply);
            }
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (info_ != nullptr) g_dbus_node_info_unref(info_);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        // A value from the handler has to be a tuple, such as (s), because it becomes the body of
        // the reply.
        g_dbus_method_invocation_return_value(
            invocation, static_cast<BusService*>(data)->handler_(method, parameters));
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError** error, gpointer data) {
        auto* self = static_cast<BusService*>(data);
        GVariant* value = self->properties_ ? self->properties_(property) : nullptr;
        // GDBus takes a null value together with a set error as the failed read, so the two must
        // go together.
        if (value == nullptr)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s",
                        property);
        return value;
    }

    std::string name_;
    std::string path_;
    Handler handler_;
    Properties properties_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    // Written by the service's thread before it fulfils the promise; that hand-over lets owned()
    // read it without a lock.
    bool owned_ = false;
    std::thread thread_;
};

}  // namespace orvel_test
