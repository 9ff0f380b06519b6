// The reference of the first-frame benchmark: a plain Qt Widgets window of the client's size.

#include "bench/first_frame/first_frame_probe.h"

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QWidget window;
    window.setFixedSize(380, 660);
    FirstFrame watch(&window);
    window.show();
    return app.exec();
}
