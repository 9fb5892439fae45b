'use strict';
// Preloaded to make the launcher believe it runs on FAKE_PLATFORM.
Object.defineProperty(process, 'platform', { value: process.env.FAKE_PLATFORM });
