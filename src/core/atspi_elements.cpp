#include "core/atspi_elements.h"

#include <atspi/atspi.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace core {
namespace {

// Bounds of one walk, so that a huge or looping tree cannot hold the caller for long.
constexpr int kMaxDepth = 64;
constexpr int kMaxVisited = 5000;
constexpr size_t kMaxElements = 1000;
constexpr size_t kMaxLabel = 200;

std::mutex mu;  // AT-SPI keeps one connection and is not safe to use from two threads

template <typename T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

std::string Take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

bool Has(AtspiStateSet* states, AtspiStateType s) {
  return states && atspi_state_set_contains(states, s);
}

// The element type name of an AT-SPI role; empty for containers and other roles that
// are not reported.
std::string TypeOf(AtspiRole role, AtspiStateSet* states) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return "button";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_EDITBAR:
      return "text_field";
    case ATSPI_ROLE_TEXT:
      return Has(states, ATSPI_STATE_EDITABLE) ? "text_field" : "text";
    case ATSPI_ROLE_CHECK_BOX:
      return "checkbox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "radio";
    case ATSPI_ROLE_COMBO_BOX:
      return "dropdown";
    case ATSPI_ROLE_LINK:
      return "link";
    case ATSPI_ROLE_ICON:
      return "icon";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return "menu_item";
    case ATSPI_ROLE_PAGE_TAB:
      return "tab";
    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_SCROLL_BAR:
      return "slider";
    case ATSPI_ROLE_IMAGE:
      return "image";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH:
      return "text";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
      return "window";
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
      return "dialog";
    case ATSPI_ROLE_TOOL_BAR:
      return "toolbar";
    default:
      return "";
  }
}

bool Interactive(const std::string& type) {
  return type == "button" || type == "text_field" || type == "checkbox" || type == "radio" ||
         type == "dropdown" || type == "link" || type == "menu_item" || type == "tab" ||
         type == "slider";
}

// The visible text of an element: its name, its description, or the text it holds.
std::string LabelOf(AtspiAccessible* a) {
  GError* err = nullptr;
  std::string label = Take(atspi_accessible_get_name(a, &err));
  g_clear_error(&err);
  if (label.empty()) {
    label = Take(atspi_accessible_get_description(a, &err));
    g_clear_error(&err);
  }
  if (label.empty()) {
    if (Ref<AtspiText> text{atspi_accessible_get_text_iface(a)}) {
      gint count = atspi_text_get_character_count(text.get(), &err);
      g_clear_error(&err);
      if (count > 0) label = Take(atspi_text_get_text(text.get(), 0, count, &err));
      g_clear_error(&err);
    }
  }
  if (label.size() > kMaxLabel) {
    size_t cut = kMaxLabel;
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
    label.resize(cut);
  }
  return label;
}

struct Walk {
  std::vector<desktop::AXElement> elements;
  int visited = 0;
};

void Visit(AtspiAccessible* a, int depth, Walk& walk) {
  if (depth > kMaxDepth || ++walk.visited > kMaxVisited || walk.elements.size() >= kMaxElements)
    return;
  GError* err = nullptr;
  Ref<AtspiStateSet> states{atspi_accessible_get_state_set(a)};
  // Hidden parts of the tree are not on screen: leave them out with their children.
  if (depth > 0 && !Has(states.get(), ATSPI_STATE_SHOWING)) return;
  AtspiRole role = atspi_accessible_get_role(a, &err);
  g_clear_error(&err);
  std::string type = TypeOf(role, states.get());
  if (!type.empty()) {
    if (Ref<AtspiComponent> comp{atspi_accessible_get_component_iface(a)}) {
      AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, &err);
      g_clear_error(&err);
      if (r && r->width > 0 && r->height > 0) {
        walk.elements.push_back(
            {.role = type,
             .label = LabelOf(a),
             .x1 = r->x,
             .y1 = r->y,
             .x2 = int64_t{r->x} + r->width,
             .y2 = int64_t{r->y} + r->height,
             .interactable = Interactive(type) && Has(states.get(), ATSPI_STATE_SENSITIVE)});
      }
      g_free(r);
    }
  }
  gint n = atspi_accessible_get_child_count(a, &err);
  g_clear_error(&err);
  for (gint i = 0; i < n; ++i) {
    Ref<AtspiAccessible> child{atspi_accessible_get_child_at_index(a, i, &err)};
    g_clear_error(&err);
    if (child) Visit(child.get(), depth + 1, walk);
  }
}

// Whether one of the application's top-level windows is the active one.
bool Active(AtspiAccessible* app) {
  GError* err = nullptr;
  gint n = atspi_accessible_get_child_count(app, &err);
  g_clear_error(&err);
  for (gint i = 0; i < n; ++i) {
    Ref<AtspiAccessible> window{atspi_accessible_get_child_at_index(app, i, &err)};
    g_clear_error(&err);
    if (!window) continue;
    Ref<AtspiStateSet> states{atspi_accessible_get_state_set(window.get())};
    if (Has(states.get(), ATSPI_STATE_ACTIVE)) return true;
  }
  return false;
}

// Without a session bus AT-SPI would try to start one (dbus-launch): nothing answers.
bool BusConfigured() {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* a11y = std::getenv("AT_SPI_BUS_ADDRESS");
  return (session && *session) || (a11y && *a11y);
}

}  // namespace

base::Result<std::vector<desktop::AXElement>> FocusedAppElements(
    std::optional<int32_t> focused_pid) {
  if (!BusConfigured()) return std::vector<desktop::AXElement>{};
  std::lock_guard lock(mu);
  static const bool ready = [] {
    // Short replies: an application that hangs must not hold the caller for long.
    atspi_set_timeout(1000, 5000);
    return atspi_init() <= 1;  // 0: started, 1: already running
  }();
  if (!ready) return std::vector<desktop::AXElement>{};

  Ref<AtspiAccessible> desktop{atspi_get_desktop(0)};
  if (!desktop) return std::vector<desktop::AXElement>{};
  GError* err = nullptr;
  gint n = atspi_accessible_get_child_count(desktop.get(), &err);
  if (err) {
    g_clear_error(&err);
    return std::vector<desktop::AXElement>{};  // the accessibility bus does not answer
  }
  Ref<AtspiAccessible> focused;
  Ref<AtspiAccessible> by_pid;
  for (gint i = 0; i < n && !focused; ++i) {
    Ref<AtspiAccessible> app{atspi_accessible_get_child_at_index(desktop.get(), i, &err)};
    g_clear_error(&err);
    if (!app) continue;
    if (Active(app.get())) {
      focused = std::move(app);
    } else if (focused_pid && !by_pid) {
      guint pid = atspi_accessible_get_process_id(app.get(), &err);
      g_clear_error(&err);
      if (static_cast<int32_t>(pid) == *focused_pid) by_pid = std::move(app);
    }
  }
  if (!focused) focused = std::move(by_pid);
  Walk walk;
  if (focused) {
    gint windows = atspi_accessible_get_child_count(focused.get(), &err);
    g_clear_error(&err);
    for (gint i = 0; i < windows; ++i) {
      Ref<AtspiAccessible> w{atspi_accessible_get_child_at_index(focused.get(), i, &err)};
      g_clear_error(&err);
      if (w) Visit(w.get(), 0, walk);
    }
  }
  return std::move(walk.elements);
}

}  // namespace core
