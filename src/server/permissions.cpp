/*
 * Checks the Accessibility and Screen Recording grants through the core accessibility library and
 * prints a warning line for each one missing. When any grant is missing it also prints a
 * limited-mode notice, then opens the settings pane for each missing grant. A missing Screen
 * Recording grant is also requested and explained in a dialog.
 */
#include "server/permissions.h"

#include "agent/core_accessibility.h"
#include "desktop/desktop.h"
#include "server/process.h"

namespace server {
namespace {

constexpr char kAccessibilityPane[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
constexpr char kScreenCapturePane[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

}  // namespace

void checkPermissions() {
  agent::CoreAccessibility core;
  const agent::PermissionStatus granted = core.CheckPermissions();
  if (!granted.Accessibility)
    say("⚠️  请在 系统设置 → 隐私与安全 → 辅助功能 中启用 Pelko");
  if (!granted.ScreenRecording)
    say("⚠️  请在 系统设置 → 隐私与安全 → 屏幕录制 中启用 Pelko");
  // With both grants held it returns before any pane, request or dialog.
  if (granted.Accessibility && granted.ScreenRecording) {
    say("✅ 系统权限检查通过");
    return;
  }
  say("ℹ️  部分功能将受限运行，授权后重启应用即可完全启用");

  // Failures to open a pane change nothing: start-up goes on either way.
  desktop::Desktop& d = desktop::Get();
  if (!granted.Accessibility) (void)d.OpenURL(kAccessibilityPane);
  if (!granted.ScreenRecording) {
    (void)d.OpenURL(kScreenCapturePane);
    (void)core.RequestScreenCapture();
    d.ShowDialog({.title = "权限申请",
                  .message = "Pelko 需要屏幕录制权限才能运行。\n\n"
                             "请在随后的系统设置窗口中找到 Pelko 并开启权限，然后重启应用。",
                  .button = "好的"});
  }
}

}  // namespace server
