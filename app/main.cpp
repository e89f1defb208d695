#include "app/TarvoApp.h"

int main(int argc, char** argv) {
    CTarvoApp app(argc, argv);
    return app.InitInstance();
}
