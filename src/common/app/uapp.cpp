#include "common/app/uapp.h"

uapp* uapp::app = nullptr;
RunStage uapp::simple_staging;

uapp::uapp(int argc, char** argv) : argc_(argc), argv_(argv) {}

uapp::~uapp() {
    if (app == this) {
        app = nullptr;
    }
}

RunStage& uapp::staging_object() { return simple_staging; }

RunStage* uapp::staging() { return app != nullptr ? &app->staging_object() : &simple_staging; }
