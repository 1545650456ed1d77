#pragma once
// The program's identity, shared by the windows and the CLI.

namespace pix {

inline constexpr const char* kAppName = "Pixmuter";
// The home page, opened by the Home command and the About window's logo.
inline constexpr const char* kHomePage = "https://pixmuter.example.org/";
// The same address as the Home menu item's hint carries it.
inline constexpr const char* kHomePageHint = "https://Pixmuter.example.org/";

}  // namespace pix
