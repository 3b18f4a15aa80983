#pragma once
// A small X11 client spoken straight over the server's Unix socket, for tests that drive the
// real program on a private Xvfb: find its window, give it the keyboard focus, type keys
// through the XTEST extension as a keyboard would, see popup menus come and go, and ask the
// window to close with WM_DELETE_WINDOW as a window manager's close box does.
// Only the few requests these tests need; every request is answered or checked in turn.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class X11Wire {
 public:
  using Window = uint32_t;
  using Atom = uint32_t;

  struct Error : std::runtime_error {
    Error(int code, int opcode)
        : std::runtime_error("X error " + std::to_string(code) + " on request " +
                             std::to_string(opcode)),
          code(code) {}
    int code;
  };
  static constexpr int kBadWindow = 3;

  // display: the number N of ":N".
  explicit X11Wire(int display) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("no socket");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%d", display);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("cannot connect to ") + a.sun_path);
    }
    // Little-endian, protocol 11.0, no authorisation (the test's own server has none).
    const uint8_t hello[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    writeAll(hello, sizeof hello);
    std::vector<uint8_t> head = readN(8);
    const uint16_t extra = u16(head, 6);
    std::vector<uint8_t> body = readN(size_t{extra} * 4);
    if (head[0] != 1) throw std::runtime_error("the X server refused the connection");
    const uint16_t vendorLen = u16(body, 16);
    const uint8_t formats = body[21];
    minKeycode_ = body[26];
    maxKeycode_ = body[27];
    root_ = u32(body, 32 + pad4(vendorLen) + 8 * size_t{formats});
    loadKeymap();
    const std::vector<uint8_t> xtest = queryExtension("XTEST");
    if (xtest[8] == 0) throw std::runtime_error("the X server has no XTEST extension");
    xtestOpcode_ = xtest[9];
  }
  ~X11Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  X11Wire(const X11Wire&) = delete;
  X11Wire& operator=(const X11Wire&) = delete;

  Window root() const { return root_; }

  Atom atom(const std::string& name) {
    std::vector<uint8_t> r = request(16, 0, withName(name), true);
    return u32(r, 8);
  }

  // The top-level windows, bottom to top.
  std::vector<Window> children(Window w) {
    std::vector<uint8_t> r = request(15, 0, le32(w), true);
    std::vector<Window> out;
    const uint16_t n = u16(r, 16);
    for (size_t i = 0; i < n; ++i) out.push_back(u32(r, 32 + 4 * i));
    return out;
  }

  // A text property, whatever its type; "" when absent.
  std::string textProperty(Window w, Atom property) {
    std::vector<uint8_t> req = le32(w);
    append(req, le32(property));
    append(req, le32(0));     // any type
    append(req, le32(0));     // from the start
    append(req, le32(1024));  // up to 4 KiB
    std::vector<uint8_t> r = request(20, 0, req, true);
    const uint8_t format = r[1];
    if (format != 8) return {};
    const uint32_t n = u32(r, 16);
    return std::string(reinterpret_cast<const char*>(r.data() + 32), n);
  }

  struct Attributes {
    bool viewable = false;
    bool overrideRedirect = false;
  };
  Attributes attributes(Window w) {
    std::vector<uint8_t> r = request(3, 0, le32(w), true);
    return {r[26] == 2, r[27] != 0};
  }

  // The viewable top-level windows that a window manager would not see: popup menus.
  int viewablePopups() {
    int n = 0;
    for (Window w : children(root_)) {
      const Attributes a = attributesIfThere(w);
      if (a.viewable && a.overrideRedirect) ++n;
    }
    return n;
  }

  // The viewable top-level window named name (by _NET_WM_NAME or WM_NAME), or 0.
  Window findWindow(const std::string& name) {
    const Atom netName = atom("_NET_WM_NAME");
    for (Window w : children(root_)) {
      try {
        if (!attributes(w).viewable) continue;
        if (textProperty(w, netName) == name || textProperty(w, 39 /* WM_NAME */) == name)
          return w;
      } catch (const Error& e) {
        if (e.code != kBadWindow) throw;  // gone since the list was taken
      }
    }
    return 0;
  }

  void focus(Window w) {
    std::vector<uint8_t> req = le32(w);
    append(req, le32(0));  // now
    request(42, 2 /* revert to parent */, req, false);
    sync();
  }

  // Presses and releases the key of keysym, with Alt held when alt.
  void key(uint32_t keysym, bool alt = false) {
    const uint8_t k = keycode(keysym);
    const uint8_t altKey = alt ? keycode(kAltL) : 0;
    if (alt) fakeKey(2, altKey);
    fakeKey(2, k);
    fakeKey(3, k);
    if (alt) fakeKey(3, altKey);
    sync();
  }

  // What a window manager sends when the user clicks the close box.
  void sendDeleteWindow(Window w) {
    const Atom protocols = atom("WM_PROTOCOLS");
    const Atom del = atom("WM_DELETE_WINDOW");
    std::vector<uint8_t> req = le32(w);
    append(req, le32(0));  // no event mask: to the client that made the window
    std::vector<uint8_t> ev(32, 0);
    ev[0] = 33;  // ClientMessage
    ev[1] = 32;  // format
    put32(ev, 4, w);
    put32(ev, 8, protocols);
    put32(ev, 12, del);
    put32(ev, 16, 0);  // now
    append(req, ev);
    request(25, 0, req, false);
    sync();
  }

  // A round trip: everything sent before has been handled, its errors reported.
  void sync() { request(43, 0, {}, true); }

  static constexpr uint32_t kAltL = 0xFFE9;

 private:
  // A window that went away since the list was taken has no attributes.
  Attributes attributesIfThere(Window w) {
    try {
      return attributes(w);
    } catch (const Error& e) {
      if (e.code != kBadWindow) throw;
      return {};
    }
  }

 public:

 private:
  static uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
  }
  static uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
           static_cast<uint32_t>(b.at(at + 2)) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
  }
  static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  static std::vector<uint8_t> le32(uint32_t v) {
    std::vector<uint8_t> b(4);
    put32(b, 0, v);
    return b;
  }
  static void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
  }
  static size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }
  static std::vector<uint8_t> withName(const std::string& name) {
    std::vector<uint8_t> b(4 + pad4(name.size()), 0);
    b[0] = static_cast<uint8_t>(name.size());
    b[1] = static_cast<uint8_t>(name.size() >> 8);
    std::memcpy(b.data() + 4, name.data(), name.size());
    return b;
  }

  void writeAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) throw std::runtime_error("lost the X server");
      p += k;
      n -= static_cast<size_t>(k);
    }
  }
  std::vector<uint8_t> readN(size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t k = ::read(fd_, b.data() + got, n - got);
      if (k <= 0) throw std::runtime_error("lost the X server");
      got += static_cast<size_t>(k);
    }
    return b;
  }

  // Sends one request; with a reply, reads up to it (events in between are dropped, an
  // error ends the test's use of the connection).
  std::vector<uint8_t> request(uint8_t opcode, uint8_t data, const std::vector<uint8_t>& body,
                               bool reply) {
    std::vector<uint8_t> req = {opcode, data, 0, 0};
    append(req, body);
    req.resize(pad4(req.size()), 0);
    const size_t units = req.size() / 4;
    req[2] = static_cast<uint8_t>(units);
    req[3] = static_cast<uint8_t>(units >> 8);
    writeAll(req.data(), req.size());
    ++seq_;
    if (!reply) return {};
    for (;;) {
      std::vector<uint8_t> r = readN(32);
      if (r[0] == 0) throw Error(r[1], r[10]);
      if (r[0] != 1) continue;  // an event
      const uint32_t extra = u32(r, 4);
      if (extra > 0) append(r, readN(size_t{extra} * 4));
      if (u16(r, 2) == (seq_ & 0xFFFF)) return r;
    }
  }

  std::vector<uint8_t> queryExtension(const std::string& name) {
    return request(98, 0, withName(name), true);
  }

  void loadKeymap() {
    const uint8_t count = static_cast<uint8_t>(maxKeycode_ - minKeycode_ + 1);
    std::vector<uint8_t> r = request(101, 0, {minKeycode_, count, 0, 0}, true);
    const uint8_t perKey = r[1];
    for (size_t k = 0; k < count; ++k)
      for (size_t j = 0; j < perKey; ++j) {
        const uint32_t sym = u32(r, 32 + 4 * (k * perKey + j));
        if (sym != 0) keymap_.push_back({sym, static_cast<uint8_t>(minKeycode_ + k)});
      }
  }
  uint8_t keycode(uint32_t keysym) const {
    for (const auto& [sym, code] : keymap_)
      if (sym == keysym) return code;
    throw std::runtime_error("no key for keysym " + std::to_string(keysym));
  }

  void fakeKey(uint8_t type, uint8_t code) {
    std::vector<uint8_t> body(32, 0);
    body[0] = type;
    body[1] = code;
    request(xtestOpcode_, 2 /* FakeInput */, body, false);
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
  Window root_ = 0;
  uint8_t minKeycode_ = 8, maxKeycode_ = 255;
  uint8_t xtestOpcode_ = 0;
  std::vector<std::pair<uint32_t, uint8_t>> keymap_;
};
