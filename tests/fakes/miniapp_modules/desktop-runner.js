// Stand-in for the service's desktop runner module: the desktop imports it
// once per workspace document and calls nothing of it. Loading is recorded so
// a test can see the import happened.
globalThis.__VARN_TEST_RUNNER_LOADS__ = (globalThis.__VARN_TEST_RUNNER_LOADS__ || 0) + 1;
export const loaded = true;
