#include "desktop/x11/x11_desktop.h"

namespace desktop {

base::Result<std::shared_ptr<Desktop>> NewX11Desktop(std::string_view) {
  return base::Fail(base::Error("the X11 desktop is not built yet"));
}

}  // namespace desktop
