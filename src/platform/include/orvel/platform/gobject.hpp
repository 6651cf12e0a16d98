#pragma once
// Owners for GLib allocations and GObject references. Header-only: the user links GLib.
#include <glib-object.h>

#include <memory>

namespace orvel::platform {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object != nullptr) g_object_unref(object);
    }
};
// Holds one reference to a GObject (give it a reference you own: new, or g_object_ref'd).
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
// Memory from g_malloc and the functions that hand out g_free'd strings.
template <typename T = gchar>
using GMallocPtr = std::unique_ptr<T, GFree>;

struct GErrorFree {
    void operator()(GError* error) const noexcept {
        if (error != nullptr) g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
    void operator()(GVariant* value) const noexcept {
        if (value != nullptr) g_variant_unref(value);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

}  // namespace orvel::platform
