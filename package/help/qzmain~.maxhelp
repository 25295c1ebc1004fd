{
	"patcher": {
		"fileversion": 1,
		"appversion": {
			"major": 8,
			"minor": 6,
			"revision": 0,
			"architecture": "x64",
			"modernui": 1
		},
		"classnamespace": "box",
		"rect": [
			100.0,
			100.0,
			720.0,
			600.0
		],
		"bglocked": 0,
		"openinpresentation": 0,
		"default_fontsize": 12.0,
		"default_fontface": 0,
		"default_fontname": "Arial",
		"gridonopen": 1,
		"gridsize": [
			15.0,
			15.0
		],
		"gridsnaponopen": 1,
		"toolbarvisible": 1,
		"lefttoolbarpinned": 0,
		"toptoolbarpinned": 0,
		"righttoolbarpinned": 0,
		"bottomtoolbarpinned": 0,
		"toolbars_unpinned_last_save": 0,
		"tallnewobj": 0,
		"boxanimatetime": 200,
		"enablehscroll": 1,
		"enablevscroll": 1,
		"devicewidth": 0.0,
		"description": "",
		"digest": "",
		"tags": "",
		"style": "",
		"subpatcher_template": "",
		"assistshowspatchername": 0,
		"showrootpatcherontab": 0,
		"showontab": 0,
		"boxes": [
			{
				"box": {
					"maxclass": "comment",
					"text": "qzmain~",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						10.0,
						10.0,
						400.0,
						30.0
					],
					"linecount": 2,
					"fontsize": 20.0,
					"fontface": 1,
					"id": "obj-1"
				}
			},
			{
				"box": {
					"maxclass": "newobj",
					"text": "p basic",
					"varname": "basic_tab",
					"numinlets": 0,
					"numoutlets": 0,
					"patching_rect": [
						10.0,
						60.0,
						60.0,
						22.0
					],
					"patcher": {
						"fileversion": 1,
						"appversion": {
							"major": 8,
							"minor": 6,
							"revision": 0,
							"architecture": "x64",
							"modernui": 1
						},
						"classnamespace": "box",
						"rect": [
							0.0,
							26.0,
							720.0,
							560.0
						],
						"bglocked": 0,
						"openinpresentation": 0,
						"default_fontsize": 12.0,
						"default_fontface": 0,
						"default_fontname": "Arial",
						"gridonopen": 1,
						"gridsize": [
							15.0,
							15.0
						],
						"gridsnaponopen": 1,
						"toolbarvisible": 1,
						"lefttoolbarpinned": 0,
						"toptoolbarpinned": 0,
						"righttoolbarpinned": 0,
						"bottomtoolbarpinned": 0,
						"toolbars_unpinned_last_save": 0,
						"tallnewobj": 0,
						"boxanimatetime": 200,
						"enablehscroll": 1,
						"enablevscroll": 1,
						"devicewidth": 0.0,
						"description": "",
						"digest": "",
						"tags": "",
						"style": "",
						"subpatcher_template": "",
						"assistshowspatchername": 0,
						"showontab": 1,
						"boxes": [
							{
								"box": {
									"maxclass": "comment",
									"text": "qzmain~ hands the stereo signal at its inlets to the Quazelle capture program, frame by frame, unchanged. It has no outlets and does not change the sound.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										15.0,
										660.0,
										34.0
									],
									"linecount": 2,
									"id": "obj-1"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "cycle~ 440",
									"numinlets": 2,
									"numoutlets": 1,
									"patching_rect": [
										15.0,
										75.0,
										75.0,
										22.0
									],
									"outlettype": [
										"signal"
									],
									"id": "obj-2"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "qzmain~",
									"numinlets": 2,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										150.0,
										60.0,
										22.0
									],
									"id": "obj-3"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "any signal: here one test tone into both channels",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										110.0,
										75.0,
										300.0,
										20.0
									],
									"linecount": 1,
									"id": "obj-4"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "left inlet: the left channel (signal)\nright inlet: the right channel (signal)",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										95.0,
										130.0,
										280.0,
										34.0
									],
									"linecount": 2,
									"id": "obj-5"
								}
							},
							{
								"box": {
									"maxclass": "ezdac~",
									"numinlets": 2,
									"numoutlets": 0,
									"patching_rect": [
										450.0,
										75.0,
										45.0,
										45.0
									],
									"id": "obj-6"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "turn audio on: qzmain~ sees samples only while audio runs",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										505.0,
										75.0,
										190.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-7"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Nothing arrives until the capture program opens capture and keeps it open. While it does, every frame is copied as 32-bit float at the patch's sample rate; while it does not, qzmain~ keeps its claim but copies nothing.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										205.0,
										660.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-8"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Only one qzmain~ at a time owns the stream, among all patches and all Max processes of this user session. Another instance takes over once the owner has had no audio for 1.5 seconds, or at once when the owner is deleted.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										265.0,
										660.0,
										62.0
									],
									"linecount": 4,
									"id": "obj-9"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "If the shared stream cannot be opened, the Max console shows \"Could not create a local Quazelle audio connection.\" once, when the object is made; it then does nothing. Re-create it (or reopen the patch) to try again.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										340.0,
										660.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-10"
								}
							}
						],
						"lines": [
							{
								"patchline": {
									"source": [
										"obj-2",
										0
									],
									"destination": [
										"obj-3",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-2",
										0
									],
									"destination": [
										"obj-3",
										1
									]
								}
							}
						]
					},
					"id": "obj-2"
				}
			},
			{
				"box": {
					"maxclass": "newobj",
					"text": "p ?",
					"varname": "q_tab",
					"numinlets": 0,
					"numoutlets": 0,
					"patching_rect": [
						90.0,
						60.0,
						40.0,
						22.0
					],
					"patcher": {
						"fileversion": 1,
						"appversion": {
							"major": 8,
							"minor": 6,
							"revision": 0,
							"architecture": "x64",
							"modernui": 1
						},
						"classnamespace": "box",
						"rect": [
							0.0,
							26.0,
							720.0,
							560.0
						],
						"bglocked": 0,
						"openinpresentation": 0,
						"default_fontsize": 12.0,
						"default_fontface": 0,
						"default_fontname": "Arial",
						"gridonopen": 1,
						"gridsize": [
							15.0,
							15.0
						],
						"gridsnaponopen": 1,
						"toolbarvisible": 1,
						"lefttoolbarpinned": 0,
						"toptoolbarpinned": 0,
						"righttoolbarpinned": 0,
						"bottomtoolbarpinned": 0,
						"toolbars_unpinned_last_save": 0,
						"tallnewobj": 0,
						"boxanimatetime": 200,
						"enablehscroll": 1,
						"enablevscroll": 1,
						"devicewidth": 0.0,
						"description": "",
						"digest": "",
						"tags": "",
						"style": "",
						"subpatcher_template": "",
						"assistshowspatchername": 0,
						"showontab": 1,
						"boxes": [],
						"lines": []
					},
					"id": "obj-3"
				}
			}
		],
		"lines": []
	}
}