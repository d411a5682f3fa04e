// The extension's process environment is the bridge library's: the bridge
// reads variables during calls on other threads under its own lock, so every
// read and write of this process goes through the bridge's locked accessor
// (tolvo_fileprovider_env_get / _set), the platform layer's included.
#pragma once

namespace tolvo::extension {

// Installs the bridge's accessor as the platform's environment store. Runs
// once per process, before main (this file's static initialiser) and again
// harmlessly from every function that touches the environment.
void adoptBridgeEnvironment();

}  // namespace tolvo::extension
