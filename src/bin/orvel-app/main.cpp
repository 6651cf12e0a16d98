// orvel-app: the application shell does everything.
#include "orvel/app/app.hpp"

int main() {
    orvel::app::run();
}
