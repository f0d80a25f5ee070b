package main

import (
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
)

// Packet types.
const (
	pktBatch     = 0x01
	pktRPC       = 0x03
	pktReply     = 0x04
	pktAttention = 0x06
	pktTransMgr  = 0x0E
	pktLogin7    = 0x10
	pktPrelogin  = 0x12
)

const (
	statusEOM      = 0x01
	headerSize     = 8
	maxMessageSize = 64 << 20
)

// readPacket reads one packet: its type, status and payload.
func readPacket(r io.Reader) (typ, status byte, payload []byte, err error) {
	var hdr [headerSize]byte
	if _, err = io.ReadFull(r, hdr[:]); err != nil {
		return 0, 0, nil, err
	}
	n := int(binary.BigEndian.Uint16(hdr[2:4]))
	if n < headerSize {
		return 0, 0, nil, fmt.Errorf("packet length %d below the header's", n)
	}
	payload = make([]byte, n-headerSize)
	if _, err = io.ReadFull(r, payload); err != nil {
		return 0, 0, nil, err
	}
	return hdr[0], hdr[1], payload, nil
}

// readMessage reads packets up to the one marked end of message.
func readMessage(r io.Reader) (byte, []byte, error) {
	var typ byte
	var msg []byte
	for first := true; ; first = false {
		t, status, payload, err := readPacket(r)
		if err != nil {
			return 0, nil, err
		}
		if first {
			typ = t
		} else if t != typ {
			return 0, nil, fmt.Errorf("packet of type %#x inside a message of type %#x", t, typ)
		}
		msg = append(msg, payload...)
		if len(msg) > maxMessageSize {
			return 0, nil, errors.New("message too large")
		}
		if status&statusEOM != 0 {
			return typ, msg, nil
		}
	}
}

// packetWriter cuts messages into packets of the negotiated size.
type packetWriter struct {
	w    io.Writer
	size int
	id   byte
}

// write sends data as packets of type typ; the last one is marked end of message when eom.
func (p *packetWriter) write(typ byte, data []byte, eom bool) error {
	room := p.size - headerSize
	for {
		n := len(data)
		last := n <= room
		if !last {
			n = room
		}
		pkt := make([]byte, headerSize+n)
		pkt[0] = typ
		if last && eom {
			pkt[1] = statusEOM
		}
		binary.BigEndian.PutUint16(pkt[2:4], uint16(headerSize+n))
		p.id++
		pkt[6] = p.id
		copy(pkt[headerSize:], data[:n])
		if _, err := p.w.Write(pkt); err != nil {
			return err
		}
		data = data[n:]
		if last {
			return nil
		}
	}
}

// preloginConn carries a TLS handshake inside PRELOGIN packets: what the TLS layer writes is
// held until it reads (the end of its flight) and sent as one PRELOGIN message; what it reads
// is the payload of the client's PRELOGIN packets. After the handshake the TLS records flow
// on the connection itself.
type preloginConn struct {
	net.Conn
	handshaking bool
	in, out     []byte
}

func (c *preloginConn) Read(b []byte) (int, error) {
	if !c.handshaking {
		return c.Conn.Read(b)
	}
	if err := c.flush(); err != nil {
		return 0, err
	}
	for len(c.in) == 0 {
		typ, _, payload, err := readPacket(c.Conn)
		if err != nil {
			return 0, err
		}
		if typ != pktPrelogin {
			return 0, fmt.Errorf("packet of type %#x during the TLS handshake", typ)
		}
		c.in = payload
	}
	n := copy(b, c.in)
	c.in = c.in[n:]
	return n, nil
}

func (c *preloginConn) Write(b []byte) (int, error) {
	if !c.handshaking {
		return c.Conn.Write(b)
	}
	c.out = append(c.out, b...)
	return len(b), nil
}

func (c *preloginConn) flush() error {
	if len(c.out) == 0 {
		return nil
	}
	pw := packetWriter{w: c.Conn, size: 4096}
	err := pw.write(pktPrelogin, c.out, true)
	c.out = nil
	return err
}

// endHandshake sends what is left of the handshake and lets records pass from then on.
func (c *preloginConn) endHandshake() error {
	err := c.flush()
	c.handshaking = false
	return err
}
