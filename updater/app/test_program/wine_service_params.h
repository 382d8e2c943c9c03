#ifndef UPDATER_APP_TEST_PROGRAM_WINE_SERVICE_PARAMS_H_
#define UPDATER_APP_TEST_PROGRAM_WINE_SERVICE_PARAMS_H_

namespace updater::test {

// Makes the set-up steps that a server's take-over runs also write Wine's
// name for the start parameters of each system-scope COM service they
// register (see test_external_constants.cc), so that the first activation
// of the public service after a take-over starts it as a COM service.
// Wraps the operations installed so far: call it after the set-up library
// installed its own.
void AddWineServiceParamsToTakeOver();

}  // namespace updater::test

#endif  // UPDATER_APP_TEST_PROGRAM_WINE_SERVICE_PARAMS_H_
