// The application frame: base class of every client program of the
// product, one object per process. Other code reaches the application only
// through uapp::app and the static members below.
#pragma once

#include "common/app/runstage.h"

class uapp {
public:
    // ---- construction ----
    uapp(int argc, char** argv);
    // Clears uapp::app when it points to this object.
    virtual ~uapp();
    uapp(const uapp&) = delete;
    uapp& operator=(const uapp&) = delete;

    // ---- operations ----
    // The program's work; returns the process exit code.
    virtual int run() = 0;
    // The run-stage object of the application; the base returns
    // uapp::simple_staging.
    virtual RunStage& staging_object();

    // ---- process-wide ----
    // The application; null before start-up and after destruction.
    static uapp* app;
    // Run stage used when there is no application or it keeps the default
    // staging_object().
    static RunStage simple_staging;
    // app->staging_object() when an application exists, else simple_staging.
    static RunStage* staging();

protected:
    int argc_;
    char** argv_;
};
