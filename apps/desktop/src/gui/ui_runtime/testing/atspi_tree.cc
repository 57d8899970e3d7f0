/*
 * Raises flags on the accessibility bus's status object and copies a window's accessibility
 * elements into a flat list that tests can search. A read goes from the desktop to the
 * applications with the wanted process ID, then to their windows, and Collect walks each chosen
 * window recursively. The calls block on answers from the application being read, so a test
 * reading its own windows must keep its event loop running meanwhile. A property that can't be
 * read leaves its field empty and the walk goes on.
 */
#include "gui/ui_runtime/testing/atspi_tree.h"

#include <gio/gio.h>

namespace brennvale::ui::testing {
namespace {

// Takes ownership of a string GLib allocated and frees it; null, as a failed read returns, becomes
// an empty string.
std::string TakeString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Appends the element before its children, so the list is in depth-first order and a search meets
// a container before its contents. The caller keeps its own reference to `object`.
void Collect(AtspiAccessible* object, int depth, AtspiTree& tree) {
  GError* error = nullptr;
  AtspiNode node;
  node.role = TakeString(atspi_accessible_get_role_name(object, &error));
  // GLib wants the error pointer null at the start of each call, so it is cleared after every
  // read, failed or not.
  g_clear_error(&error);
  node.name = TakeString(atspi_accessible_get_name(object, &error));
  g_clear_error(&error);
  node.description = TakeString(atspi_accessible_get_description(object, &error));
  g_clear_error(&error);
  if (AtspiStateSet* set = atspi_accessible_get_state_set(object)) {
    GArray* states = atspi_state_set_get_states(set);
    for (guint i = 0; states && i < states->len; ++i) node.states.insert(g_array_index(states, AtspiStateType, i));
    if (states) g_array_free(states, TRUE);
    g_object_unref(set);
  }
  if (AtspiAction* action = atspi_accessible_get_action_iface(object)) {
    node.actions = atspi_action_get_n_actions(action, &error);
    g_clear_error(&error);
    g_object_unref(action);
  }
  if (AtspiComponent* component = atspi_accessible_get_component_iface(object)) {
    if (AtspiRect* box = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error)) {
      node.x = box->x;
      node.y = box->y;
      node.width = box->width;
      node.height = box->height;
      g_free(box);
    }
    g_clear_error(&error);
    g_object_unref(component);
  }
  // The node holds a reference of its own, released with its last copy, so a test can still act on
  // the element after the walk has dropped the caller's reference.
  node.object.reset(ATSPI_ACCESSIBLE(g_object_ref(object)), g_object_unref);
  tree.nodes.push_back(std::move(node));
  // Bounds the recursion should the tree be very deep or loop back on itself. The window is depth
  // 0; an element at depth 41 is still listed, but its children are not.
  if (depth > 40) return;
  const int count = atspi_accessible_get_child_count(object, &error);
  g_clear_error(&error);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
    g_clear_error(&error);
    // An element may disappear between the count and this request; the others are still read.
    if (!child) continue;
    Collect(child, depth + 1, tree);
    g_object_unref(child);
  }
}

}  // namespace

std::string SetAccessibilityStatus(const std::string& address, const char* property, bool value) {
  GError* error = nullptr;
  // This opens a private connection, so closing it below disturbs no other user of the bus. The
  // message bus flag makes GLib register with the bus daemon, which must happen before calls can
  // be routed to a named service.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  std::string failure;
  if (bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", property, g_variant_new_boolean(value)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  // A failed connection and a failed call both leave their message here, so the caller has one
  // text to check.
  if (error) failure = error->message;
  g_clear_error(&error);
  return failure;
}

// The pointer leads into `nodes`: it holds only while the tree lives and its list is unchanged.
// Among equal matches the first in depth-first order wins.
const AtspiNode* AtspiTree::Find(const std::string& role, const std::string& name) const {
  for (const AtspiNode& n : nodes) {
    if (n.role == role && n.name == name) return &n;
  }
  return nullptr;
}

const AtspiNode* AtspiTree::FindName(const std::string& name) const {
  for (const AtspiNode& n : nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

std::string AtspiTree::Dump() const {
  std::string out;
  for (const AtspiNode& n : nodes) out += n.role + " '" + n.name + "'\n";
  return out;
}

AtspiTree ReadAtspiWindowTree(pid_t pid, const std::string& title) {
  AtspiTree tree;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return tree;
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (!app) continue;
    const guint app_pid = atspi_accessible_get_process_id(app, &error);
    g_clear_error(&error);
    if (app_pid == guint(pid)) {
      // Without these two calls libatspi may answer from values kept since an earlier read, and a
      // test polling for a change could keep seeing the old state.
      atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
      atspi_accessible_clear_cache(app);
      const int windows = atspi_accessible_get_child_count(app, &error);
      g_clear_error(&error);
      for (int j = 0; j < windows; ++j) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, j, &error);
        g_clear_error(&error);
        if (!window) continue;
        if (title.empty()) {
          Collect(window, 0, tree);
        } else if (TakeString(atspi_accessible_get_name(window, &error)) == title) {
          // Starting anew means that of several windows with the same title the last one is
          // returned, not all of them joined; with an empty title the branch above joins them.
          tree = AtspiTree();
          Collect(window, 0, tree);
        }
        g_clear_error(&error);
        g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return tree;
}

}  // namespace brennvale::ui::testing
