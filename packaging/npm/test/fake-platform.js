'use strict';
// Preloaded to make the launcher believe it runs on FAKE_PLATFORM (and
// FAKE_ARCH, where set).
Object.defineProperty(process, 'platform', { value: process.env.FAKE_PLATFORM });
if (process.env.FAKE_ARCH) {
  Object.defineProperty(process, 'arch', { value: process.env.FAKE_ARCH });
}
