#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace qv {

// Whether the dashboard's process draws without OpenGL. On an X server that offers no direct
// rendering (Xvfb, a VNC or remote desktop server), every OpenGL context is Mesa's software
// rasteriser: the web engine then loads LLVM and compiles shaders to draw on the processor,
// which costs some 50 MB and makes the first page slower than the engine's own software
// compositor. There the process takes Qt Quick's software renderer and no OpenGL at all;
// displays with direct rendering keep OpenGL.
class SoftwareRendering {
public:
    // Decides before the application object exists, from the environment and the X server,
    // and sets Qt's switches for it. A switch the user set already stays as the user set it.
    // Returns the reason when software rendering was chosen, for the log.
    static std::optional<QString> chooseBeforeApplication();

    // Whether the X server on `display` offers direct rendering (DRI3, DRI2 or the NVIDIA
    // driver's GLX); empty when the server cannot be reached.
    static std::optional<bool> offersDirectRendering(const QByteArray& display);
};

} // namespace qv
