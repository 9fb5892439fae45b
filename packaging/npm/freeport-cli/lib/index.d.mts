export * from './index.js';
import freeport from './index.js';
declare const _default: typeof freeport.default;
export default _default;
