// The names that ZEVIK.exe, its setup engine and its setup program share, kept in this one place.
// C++ includes this file; scripts/package reads its defines and hands each to makensis without the
// NAME_ prefix, so the three programs cannot drift apart.
#pragma once

#define NAME_HOST_CLASS "ZEVIKDesktopHost"   // the host's hidden window, which takes WM_CLOSE
#define NAME_HOST_LOCK "Local\\ZEVIK.Desktop" // while it exists, a start of ZEVIK.exe runs nothing
#define NAME_SETUP_LOCK "Local\\ZEVIK.Setup"  // one setup program at a time
#define NAME_TRIAL_MARK "Local\\ZEVIK.Trial"  // exists while a trial watches its new host
