# The tray icon with its menu and confirmation, against real menus, message boxes and the notification
# area of the prefix's virtual desktop.
zevik_gtest(tray_test tray_test.cpp)
