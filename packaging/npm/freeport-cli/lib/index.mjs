// The ES module face of the one implementation in index.js.
import freeport from './index.js';

export const { free, list, FreeportError } = freeport;
export default freeport.default;
