#pragma once

#include <span>
#include <string_view>

namespace quillet {

// Who the program is, towards the user and the operating system.
struct Identity {
  std::string_view displayName;
  std::string_view identifier;  // also names the per-user data directory
  std::string_view version;
  std::string_view company;
  std::string_view description;
  std::string_view packageName;
};

// The one origin the packaged files are served at; web storage belongs to it, so it never changes.
struct Origin {
  std::string_view scheme;
  std::string_view host;
};

// The one window, sizes in logical pixels of its inner area.
struct WindowSpec {
  std::string_view label;
  std::string_view page;  // packaged page loaded at start, relative to the origin's root
  std::string_view title;
  int width;
  int height;
  int minWidth;
  int minHeight;
  bool centred;
};

// The native operations a page may call: only from the named window's packaged origin, only these.
struct PermissionSet {
  std::string_view window;
  std::span<const std::string_view> operations;
  std::span<const std::string_view> openUrlSchemes;  // lower case
};

struct AppDescription {
  Identity identity;
  Origin origin;
  WindowSpec window;
  PermissionSet permissions;
};

}  // namespace quillet
