// The display's real keymap, followed as it changes: on X11 the server's, through the window's
// own connection; on Wayland the compositor's, through a keyboard of our own on the seat while
// the seat has one (a client such as wtype may upload a keymap of its own at any time).
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <qpa/qplatformnativeinterface.h>
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QKeyEvent>
#include <algorithm>
#include <cstring>
#include <memory>

#include "keymap.h"

namespace tekervo {

namespace {

class DisplayKeymap {
 public:
  virtual ~DisplayKeymap() = default;
  virtual bool Valid() const = 0;
  virtual int VirtualKey(const QKeyEvent& event) = 0;
};

class X11Keymap : public DisplayKeymap, public QAbstractNativeEventFilter {
  // XKB's event subtypes (xcb/xkb.h does not compile as C++).
  static constexpr uint8_t kNewKeyboardNotify = 0;
  static constexpr uint8_t kMapNotify = 1;

 public:
  static std::unique_ptr<X11Keymap> Open() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return nullptr;
    uint8_t firstEvent = 0;
    if (!xkb_x11_setup_xkb_extension(
            c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &firstEvent, nullptr))
      return nullptr;
    const int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    if (device < 0) return nullptr;
    std::unique_ptr<X11Keymap> keymap(new X11Keymap(c, device, firstEvent));
    keymap->Load();
    if (!keymap->meanings_.Valid()) return nullptr;
    QCoreApplication::instance()->installNativeEventFilter(keymap.get());
    return keymap;
  }
  ~X11Keymap() override {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    meanings_.Reset(nullptr);
    xkb_context_unref(context_);
  }

  bool Valid() const override { return meanings_.Valid(); }
  int VirtualKey(const QKeyEvent& event) override {
    if (stale_) Load();
    // The core event's state carries the effective group in bits 13 and 14.
    const quint32 state = event.nativeModifiers();
    return meanings_.VirtualKey(event.nativeScanCode(), (state >> 13) & 3, state & XCB_MOD_MASK_2);
  }

  // Qt asks the server for these notifications on this connection; a new keymap is fetched at
  // the next key rather than inside the event handler.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* e = static_cast<const xcb_generic_event_t*>(message);
    if ((e->response_type & 0x7f) == firstEvent_) {
      const uint8_t xkbType = e->pad0;
      if (xkbType == kNewKeyboardNotify || xkbType == kMapNotify) stale_ = true;
    }
    return false;
  }

 private:
  X11Keymap(xcb_connection_t* c, int32_t device, uint8_t firstEvent)
      : connection_(c),
        device_(device),
        firstEvent_(firstEvent),
        context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {}

  void Load() {
    stale_ = false;
    if (!context_) return;
    xkb_keymap* keymap =
        xkb_x11_keymap_new_from_device(context_, connection_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return;  // keep the last one
    meanings_.Reset(keymap);
    xkb_keymap_unref(keymap);
  }

  xcb_connection_t* connection_;
  int32_t device_;
  uint8_t firstEvent_;
  xkb_context* context_;
  KeyMeanings meanings_;
  bool stale_ = false;
};

// The seat may have no keyboard (a television with pads only): asking it for one then is a
// protocol error that ends the connection. So the keymap follows a seat of our own, taking a
// keyboard when the seat gains one and letting it go when the seat's keyboard goes.
class WaylandKeymap : public DisplayKeymap {
 public:
  static std::unique_ptr<WaylandKeymap> Open() {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    auto* display =
        native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"))
               : nullptr;
    if (!display) return nullptr;
    std::unique_ptr<WaylandKeymap> keymap(new WaylandKeymap());
    if (!keymap->context_) return nullptr;
    keymap->registry_ = wl_display_get_registry(display);
    if (!keymap->registry_) return nullptr;
    wl_registry_add_listener(keymap->registry_, &kRegistryListener, keymap.get());
    return keymap;
  }
  ~WaylandKeymap() override {
    DropSeat();
    if (registry_) wl_registry_destroy(registry_);
    if (context_) xkb_context_unref(context_);
  }

  bool Valid() const override { return meanings_.Valid(); }
  int VirtualKey(const QKeyEvent& event) override {
    return meanings_.VirtualKey(event.nativeScanCode(), group_, numLock_);
  }

 private:
  WaylandKeymap() : context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {}

  // The first seat announced: Qt's, on a compositor with one seat.
  static void Global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version) {
    auto* self = static_cast<WaylandKeymap*>(data);
    if (self->seat_ || std::strcmp(interface, wl_seat_interface.name) != 0) return;
    self->seat_ = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
    self->seatName_ = name;
    wl_seat_add_listener(self->seat_, &kSeatListener, self);
  }
  static void GlobalRemove(void* data, wl_registry*, uint32_t name) {
    auto* self = static_cast<WaylandKeymap*>(data);
    if (self->seat_ && name == self->seatName_) self->DropSeat();
  }
  static void Capabilities(void* data, wl_seat* seat, uint32_t capabilities) {
    auto* self = static_cast<WaylandKeymap*>(data);
    const bool keyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
    if (keyboard && !self->keyboard_) {
      self->keyboard_ = wl_seat_get_keyboard(seat);
      wl_keyboard_add_listener(self->keyboard_, &kKeyboardListener, self);
    } else if (!keyboard && self->keyboard_) {
      self->DropKeyboard();
    }
  }
  static void SeatName(void*, wl_seat*, const char*) {}

  void DropKeyboard() {
    if (keyboard_) {
      if (wl_keyboard_get_version(keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
        wl_keyboard_release(keyboard_);
      else
        wl_keyboard_destroy(keyboard_);
    }
    keyboard_ = nullptr;
    meanings_.Reset(nullptr);  // keys map from Qt's key until a keyboard brings a keymap
  }
  void DropSeat() {
    DropKeyboard();
    if (!seat_) return;
    if (wl_seat_get_version(seat_) >= WL_SEAT_RELEASE_SINCE_VERSION)
      wl_seat_release(seat_);
    else
      wl_seat_destroy(seat_);
    seat_ = nullptr;
  }

  static void Keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* self = static_cast<WaylandKeymap*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
      void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (text != MAP_FAILED) {
        // The text ends in a NUL within size; the length form stops there too.
        xkb_keymap* keymap =
            xkb_keymap_new_from_buffer(self->context_, static_cast<const char*>(text), size - 1,
                                       XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        munmap(text, size);
        if (keymap) {
          self->meanings_.Reset(keymap);
          self->numLockMods_ = NumLockMods(keymap);
          xkb_keymap_unref(keymap);
        }
      }
    }
    close(fd);
  }
  static void Modifiers(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t locked,
                        uint32_t group) {
    auto* self = static_cast<WaylandKeymap*>(data);
    self->group_ = group;
    self->numLock_ = (locked & self->numLockMods_) != 0;
  }
  static xkb_mod_mask_t NumLockMods(xkb_keymap* keymap) {
    xkb_mod_mask_t mask = 0;
    for (const char* name : {XKB_MOD_NAME_NUM, "NumLock"}) {
      const xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap, name);
      if (i != XKB_MOD_INVALID && i < 32) mask |= 1u << i;
    }
    return mask;
  }
  static void Enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
  static void Leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
  static void Key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void RepeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
  static constexpr wl_registry_listener kRegistryListener = {Global, GlobalRemove};
  static constexpr wl_seat_listener kSeatListener = {Capabilities, SeatName};
  static constexpr wl_keyboard_listener kKeyboardListener = {Keymap, Enter,     Leave,
                                                             Key,    Modifiers, RepeatInfo};

  xkb_context* context_;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  uint32_t seatName_ = 0;
  wl_keyboard* keyboard_ = nullptr;
  KeyMeanings meanings_;
  uint32_t group_ = 0;
  bool numLock_ = false;
  xkb_mod_mask_t numLockMods_ = 0;
};

std::unique_ptr<DisplayKeymap> displayKeymap;

}  // namespace

void FollowDisplayKeymap() {
  if (displayKeymap) return;
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("xcb"))
    displayKeymap = X11Keymap::Open();
  else if (platform.startsWith(QLatin1String("wayland")))
    displayKeymap = WaylandKeymap::Open();
  // The keymap goes with the application's connection.
  if (displayKeymap)
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { displayKeymap.reset(); });
}

int VirtualKey(const QKeyEvent& event) {
  // With the display's keymap at hand it alone decides: Qt's key carries the modifiers.
  if (displayKeymap && displayKeymap->Valid() && event.nativeScanCode() != 0)
    return displayKeymap->VirtualKey(event);
  return VirtualKey(event.key(), event.modifiers(), event.nativeScanCode());
}

}  // namespace tekervo
