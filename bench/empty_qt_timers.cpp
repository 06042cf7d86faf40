// The floor for the program's idle cost: a Qt program with an empty window
// and the program's two short repeating timers (20 ms, as the engine's pump,
// and 50 ms, as the meter), doing nothing on either. bench/program_cpu.sh
// measures it next to the idle program.

#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(640, 480);
    window.show();
    QTimer pump, meter;
    QObject::connect(&pump, &QTimer::timeout, [] {});
    QObject::connect(&meter, &QTimer::timeout, [] {});
    pump.start(20);
    meter.start(50);
    return app.exec();
}
