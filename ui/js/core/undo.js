// The undo toast for destructive actions, from toast.js when the interface has it. Resolves
// true when the listener took the action back, false once it stands. Without toast.js the
// action stands at once (and is only announced).
import { notify } from './dom.js';

let toast = null;

export async function offerUndo(text, undo) {
  if (toast === null) toast = import('./toast.js').catch(() => false);
  const mod = await toast;
  if (mod && typeof mod.showUndoToast === 'function') return mod.showUndoToast(text, undo);
  notify(text);
  return false;
}
