// The shop's records: fixed, so that every run answers the same query with the same bytes.

const eur = (amount) => ({ amount, currency: 'EUR' });

export const categories = [
  { id: 'cat_lighting', name: 'Lighting', parentId: 'cat_office' },
  { id: 'cat_desks', name: 'Desks', parentId: 'cat_office' },
  { id: 'cat_office', name: 'Office', parentId: null },
  { id: 'cat_kitchen', name: 'Kitchen', parentId: null },
  { id: 'cat_home', name: 'Home', parentId: null },
];

export const products = [
  ['prd_lamp_01', 'Oak Desk Lamp', 49.9, true, 'cat_lighting', '2026-02-11T09:00:00Z'],
  ['prd_desk_02', 'Standing Desk 140x70', 459.0, true, 'cat_desks', '2026-01-20T09:00:00Z'],
  ['prd_shelf_03', 'Wall Shelf Birch', 39.0, true, 'cat_home', '2026-03-02T09:00:00Z'],
  ['prd_bulb_04', 'LED Bulb E27 Warm White', 4.5, true, 'cat_lighting', '2026-04-18T09:00:00Z'],
  ['prd_notebook_05', 'Dotted Notebook A5', 9.9, true, 'cat_office', '2026-05-05T09:00:00Z'],
  ['prd_chair_07', 'Ergonomic Office Chair', 289.0, false, 'cat_office', '2026-01-08T09:00:00Z'],
  ['prd_mug_09', 'Stoneware Mug Set of 4', 32.0, true, 'cat_kitchen', '2026-06-30T09:00:00Z'],
  ['prd_mat_11', 'Felt Desk Mat', 19.9, true, 'cat_desks', '2026-07-14T09:00:00Z'],
  ['prd_cable_15', 'Braided USB-C Cable 2m', 12.5, true, 'cat_office', '2026-08-01T09:00:00Z'],
  ['prd_lamp_18', 'Clamp Desk Lamp Black', 34.0, true, 'cat_lighting', '2026-09-09T09:00:00Z'],
  ['prd_plant_21', 'Potted Snake Plant', 24.9, false, 'cat_home', '2026-10-10T09:00:00Z'],
].map(([id, name, price, inStock, categoryId, createdAt]) => ({
  id,
  name,
  title: name,
  description: `${name}, from the shop's own range.`,
  price: eur(price),
  inStock,
  categoryId,
  createdAt,
}));

const address = (street, city, postalCode, country) => ({ street, city, postalCode, country });

export const users = [
  {
    id: 'usr_1001',
    name: 'Mari Tamm',
    username: 'mari.t',
    email: 'mari.tamm@example.com',
    ssn: '123-45-6789',
    phone: '+372 5550 1234',
    address: address('Tammsaare tee 12', 'Tallinn', '10611', 'EE'),
    createdAt: '2025-06-01T10:00:00Z',
  },
  {
    id: 'usr_0007',
    name: 'Jaan Kask',
    username: 'jaan.k',
    email: 'jaan.kask@example.com',
    ssn: '078-05-1120',
    phone: '+372 5550 9876',
    address: address('Narva mnt 5', 'Tallinn', '10117', 'EE'),
    createdAt: '2024-02-14T08:30:00Z',
  },
  {
    id: 'usr_1002',
    name: 'Liis Saar',
    username: 'liis.s',
    email: 'liis.saar@example.com',
    ssn: '219-09-9999',
    phone: null,
    address: null,
    createdAt: '2026-03-03T12:00:00Z',
  },
];

const item = (productId, quantity) => {
  const p = products.find((x) => x.id === productId);
  return { productId, quantity, unitPrice: p.price };
};

const card = (cardHolder, cardNumber, paidAt) => ({
  method: 'CARD',
  cardHolder,
  cardNumber,
  last4: cardNumber ? cardNumber.slice(-4) : null,
  paidAt,
});
const other = (method, paidAt) => ({ method, cardHolder: null, cardNumber: null, last4: null, paidAt });

export const orders = [
  {
    id: 'ord_20417',
    customerId: 'usr_1001',
    status: 'SHIPPED',
    createdAt: '2026-12-09T14:03:11Z',
    note: 'Please ring twice, the bell is quiet. Customs form asked for my SSN, it is 123-45-6789.',
    items: [item('prd_lamp_01', 1), item('prd_bulb_04', 4), item('prd_mat_11', 1), item('prd_cable_15', 2)],
    payment: card('Mari Tamm', '4111-1111-1111-1111', '2026-12-09T14:04:02Z'),
  },
  {
    id: 'ord_20388',
    customerId: 'usr_1001',
    status: 'DELIVERED',
    createdAt: '2026-11-28T08:47:55Z',
    note: 'Gift wrap the mugs, no invoice in the parcel.',
    items: [item('prd_mug_09', 1), item('prd_notebook_05', 3), item('prd_plant_21', 1)],
    payment: other('PAYPAL', '2026-11-28T08:48:30Z'),
  },
  {
    id: 'ord_20211',
    customerId: 'usr_1001',
    status: 'DELIVERED',
    createdAt: '2026-10-02T17:21:40Z',
    note: null,
    items: [
      item('prd_chair_07', 1),
      item('prd_desk_02', 1),
      item('prd_shelf_03', 2),
      item('prd_cable_15', 1),
      item('prd_bulb_04', 2),
    ],
    payment: other('INVOICE', null),
  },
  {
    id: 'ord_20102',
    customerId: 'usr_1001',
    status: 'CANCELLED',
    createdAt: '2026-09-15T11:05:09Z',
    note: 'Wrong colour ordered, cancelling.',
    items: [item('prd_shelf_03', 1), item('prd_plant_21', 2), item('prd_mug_09', 1), item('prd_notebook_05', 2)],
    payment: card('Mari Tamm', null, null),
  },
  {
    id: 'ord_19950',
    customerId: 'usr_0007',
    status: 'PAID',
    createdAt: '2026-08-20T07:15:00Z',
    note: null,
    items: [item('prd_lamp_18', 2)],
    payment: card('Jaan Kask', '5500-0000-0000-0004', '2026-08-20T07:15:40Z'),
  },
];

export const reviews = [
  ['rev_1', 'prd_lamp_01', 'usr_1001', 5, 'Warm light, sturdy base.', '2026-12-20T18:00:00Z'],
  ['rev_2', 'prd_lamp_01', 'usr_1002', 4, 'Nice, the cable is short.', '2026-11-02T10:30:00Z'],
  ['rev_3', 'prd_desk_02', 'usr_1001', 5, null, '2026-10-30T09:12:00Z'],
  ['rev_4', 'prd_mug_09', 'usr_1002', 3, 'One mug arrived chipped.', '2026-07-21T15:45:00Z'],
].map(([id, productId, authorId, rating, body, createdAt]) => ({ id, productId, authorId, rating, body, createdAt }));
