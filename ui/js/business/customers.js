// Business profile and customers: the business's details (its tax PIN among them) and the
// customer list kept for quick recall, searchable by name, phone, e-mail, tax PIN or the
// customer's NFC tag (a tag reader that types the tag and Enter finds the customer at once).
import { h, icon, clear, spinner, notify } from '../core/dom.js';
import { failureBox } from '../suite/widgets.js';
import { offerUndo } from '../core/undo.js';
import { may } from '../suite/access.js';
import { suite } from '../suite/client.js';
import { field, input, textarea, panel, busyButton, statusLine, trimmed } from './forms.js';

const PROFILE_FIELDS = [
  ['businessName', 'Business name'], ['kraPin', 'Tax PIN'], ['phone', 'Phone'], ['email', 'E-mail'],
  ['address', 'Address'], ['website', 'Website'], ['receiptFooter', 'Receipt footer'],
];
const CUSTOMER_FIELDS = [
  ['name', 'Name'], ['phone', 'Phone'], ['email', 'E-mail'], ['kraPin', 'Tax PIN'],
  ['address', 'Address'], ['nfcTag', 'NFC tag or card'],
];

export function render(root, ctx) {
  const mayEditProfile = may('canManageSettings');
  const mayEdit = may('canCreate') || may('canEdit');
  const mayDelete = may('canDelete');
  root.append(customersPanel(mayEdit, mayDelete), profilePanel(ctx.info.businessProfile || {}, mayEditProfile));
}

function profilePanel(profile, editable) {
  const status = statusLine();
  const inputs = PROFILE_FIELDS.map(([key, label]) => [key, input(profile[key] || '', { disabled: !editable,
    autocomplete: key === 'email' ? 'email' : 'off' }), label]);
  const save = busyButton('Save business details', async () => {
    try {
      const reply = await suite.saveBusinessProfile(Object.fromEntries(inputs.map(([k, el]) => [k, trimmed(el)])));
      status.say(reply.message || 'Business details saved.', 'ok');
    } catch (e) {
      status.say(e.message, 'error');
    }
  }, { kind: 'primary', iconName: 'floppy-o', busyLabel: 'Saving…' });
  return panel('Business profile',
    h('div', { class: 'biz-grid' }, inputs.map(([, el, label]) => field(label, el))),
    editable ? h('div', { class: 'biz-actions' }, save)
      : h('p', { class: 'muted small', text: 'Only staff who manage settings can change these details.' }),
    status.el);
}

function customersPanel(mayEdit, mayDelete) {
  const status = statusLine();
  const search = input('', { type: 'search', placeholder: 'Name, phone, tax PIN or tap an NFC card',
    'aria-controls': 'biz-customer-list' });
  const list = h('ul', { class: 'biz-list', id: 'biz-customer-list', 'aria-label': 'Customers' });
  const form = h('div');
  let customers = [];
  let editing = null;

  const matches = (c, q) => !q || CUSTOMER_FIELDS.some(([k]) => String(c[k] || '').toLowerCase().includes(q));

  const paintList = () => {
    const q = trimmed(search).toLowerCase();
    const shown = customers.filter((c) => matches(c, q));
    clear(list);
    if (!customers.length) {
      list.append(h('li', { class: 'muted', text: 'No customers saved yet.' }));
      return;
    }
    if (!shown.length) {
      list.append(h('li', { class: 'muted', text: `No customer matches "${trimmed(search)}".` }));
      return;
    }
    for (const c of shown.slice(0, 200)) {
      list.append(h('li', { dataset: { customer: c.id } },
        h('div', { class: 'biz-main' }, h('strong', { text: c.name }),
          h('span', { class: 'muted small', text: [c.phone, c.email, c.kraPin && `PIN ${c.kraPin}`,
            c.nfcTag && `Tag ${c.nfcTag}`].filter(Boolean).join(' · ') })),
        h('button', { type: 'button', class: 'btn small', onclick: () => edit(c) }, mayEdit ? 'Open' : 'View'),
        mayDelete ? h('button', { type: 'button', class: 'btn small', onclick: () => remove(c),
          'aria-label': `Delete ${c.name}` }, icon('trash'), h('span', { text: 'Delete' })) : null));
    }
    if (shown.length > 200) list.append(h('li', { class: 'muted small', text: `${shown.length - 200} more — narrow the search.` }));
  };

  const edit = (customer) => {
    editing = customer;
    const inputs = CUSTOMER_FIELDS.map(([key, label]) => [key, input(customer ? customer[key] || '' : '',
      { disabled: !mayEdit, autocomplete: 'off' }), label]);
    const notes = textarea(customer ? customer.notes || '' : '', { disabled: !mayEdit, rows: 3 });
    const save = busyButton('Save customer', async () => {
      const body = Object.fromEntries(inputs.map(([k, el]) => [k, trimmed(el)]));
      body.notes = trimmed(notes);
      if (editing && editing.id) body.id = editing.id;
      try {
        const reply = await suite.saveCustomer(body);
        customers = reply.customers || customers;
        status.say(reply.message || 'Customer saved.', 'ok');
        edit(null);
        paintList();
      } catch (e) {
        status.say(e.message, 'error');
      }
    }, { kind: 'primary', iconName: 'floppy-o', busyLabel: 'Saving…' });
    clear(form).append(h('h3', { text: customer ? `Customer: ${customer.name}` : 'New customer' }),
      h('div', { class: 'biz-grid' }, inputs.map(([, el, label]) => field(label, el,
        label.startsWith('NFC') ? 'Tap the card on the reader while this field has focus.' : ''))),
      field('Notes', notes),
      mayEdit ? h('div', { class: 'biz-actions' }, save,
        customer ? h('button', { type: 'button', class: 'btn', onclick: () => edit(null) }, 'New customer') : null) : null);
  };

  // The customer leaves the list at once; the engine forgets it only once the undo time is over.
  const remove = async (customer) => {
    const before = customers;
    customers = customers.filter((c) => c !== customer);
    paintList();
    if (await offerUndo(`Deleted ${customer.name}.`, () => {})) {
      customers = before;
      paintList();
      return;
    }
    try {
      const reply = await suite.deleteCustomer(customer.id);
      if (Array.isArray(reply.customers)) customers = reply.customers;
      paintList();
    } catch (e) {
      customers = before;
      paintList();
      status.say(e.message, 'error');
    }
  };

  search.addEventListener('input', paintList);
  // Quick recall: Enter (as an NFC or barcode reader sends) opens the one customer found.
  search.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    const q = trimmed(search).toUpperCase();
    const byTag = customers.find((c) => c.nfcTag && c.nfcTag === q);
    const found = byTag || (customers.filter((c) => matches(c, q.toLowerCase())).length === 1
      ? customers.find((c) => matches(c, q.toLowerCase())) : null);
    if (found) {
      edit(found);
      notify(`Found ${found.name}.`);
    }
  });

  const body = h('div', {}, spinner('Loading customers…'));
  const load = async () => {
    try {
      const reply = await suite.customers();
      customers = Array.isArray(reply.customers) ? reply.customers.filter((c) => c && typeof c === 'object') : [];
      clear(body).append(field('Find a customer', search), list);
      paintList();
    } catch (e) {
      clear(body).append(failureBox(e, load));
    }
  };
  load();
  edit(null);
  return panel('Customers', body, form, status.el);
}
